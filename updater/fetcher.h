// Downloads over HTTP(S), always bounded: nothing reads more than the most a
// file may hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The most seconds a download of at most `max_length` bytes may take.
std::uint64_t download_seconds(std::uint64_t max_length);

class Fetcher {
  public:
    using Sink = std::function<void(const char* data, size_t size)>;
    virtual ~Fetcher() = default;
    // Hands `url`'s body to `sink` piece by piece; a Failure when it cannot,
    // when the body would pass `max_length` bytes, or when it takes longer
    // than download_seconds(max_length) (NotFound for 403 and 404).
    virtual void fetch(const std::string& url, std::uint64_t max_length, const Sink& sink) = 0;
    std::string fetch_bytes(const std::string& url, std::uint64_t max_length);
};

// Windows' own HTTP client (WinHTTP).
class WinHttpFetcher : public Fetcher {
  public:
    WinHttpFetcher();
    ~WinHttpFetcher() override;
    void fetch(const std::string& url, std::uint64_t max_length, const Sink& sink) override;

  private:
    void* session_;
};
