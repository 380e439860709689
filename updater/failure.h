// Every refusal of the updater is a Failure: one message for the user, which
// main prints on standard error before it exits with status 1.
#pragma once

#include <stdexcept>
#include <string>

struct Failure : std::runtime_error {
    explicit Failure(const std::string& message) : std::runtime_error(without_nul(message)) {}

  private:
    // what() is a C string: a NUL quoted from outside would end the message
    // there. (The writers escape every other control character.)
    static std::string without_nul(std::string message)
    {
        for (size_t at = message.find('\0'); at != std::string::npos;
             at = message.find('\0', at + 4))
            message.replace(at, 1, "\\x00");
        return message;
    }
};

// A download that the server answered "not found" (403 or 404): the end of
// the root chain, not a fault.
struct NotFound : Failure {
    explicit NotFound(const std::string& message) : Failure(message) {}
};

// A repository that cannot be reached at all: no connection, no answer in
// time, or a server error (HTTP 5xx). Nothing it said was trusted.
struct Unreachable : Failure {
    explicit Unreachable(const std::string& message) : Failure(message) {}
};
