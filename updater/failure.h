// Every refusal of the updater is a Failure: one message for the user, which
// main prints on standard error before it exits with status 1.
#pragma once

#include <stdexcept>
#include <string>

struct Failure : std::runtime_error {
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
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
