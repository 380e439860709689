/*
 * Downloads a URL over WinHTTP and hands its body to a sink piece by piece, bounded in both size
 * and time. One session, opened in the constructor and closed in the destructor, serves every
 * fetch, while each fetch opens and closes its own connection and request. A deadline from
 * download_seconds is checked between every blocking step, and each WinHTTP wait is capped to the
 * time left. Status codes map to Failure kinds: NotFound for 403 and 404, Unreachable for no
 * connection, timeouts and 5xx. fetch_bytes gathers the pieces into one string.
 */
#include "fetcher.h"

#include "failure.h"
#include "storage.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <vector>

// The session's resolve, connect, send and receive timeouts, and also the longest any single wait
// inside fetch may last.
static const int kTimeoutMilliseconds = 30 * 1000;

// A whole download may take the time its most bytes take at the floor rate,
// plus the allowance, and no longer: a server that sends a byte now and
// then never holds the updater for ever, as the per-read timeouts alone
// would let it.
static const std::uint64_t kFloorBytesPerSecond = 16 * 1024;
static const std::uint64_t kAllowanceSeconds = 20;

std::uint64_t download_seconds(std::uint64_t max_length)
{
    // The +1 rounds up the truncated division. For example, 1 MiB is 1048576 / 16384 = 64, plus 20
    // and 1, giving 85 seconds.
    std::uint64_t seconds = kAllowanceSeconds + max_length / kFloorBytesPerSecond + 1;
    // The cap keeps seconds * 1000 in fetch far from overflowing for any max_length.
    return seconds < 100000000 ? seconds : 100000000;
}

std::string Fetcher::fetch_bytes(const std::string& url, std::uint64_t max_length)
{
    std::string bytes;
    // The string cannot outgrow max_length, because fetch throws before a piece past it reaches
    // the sink.
    fetch(url, max_length, [&](const char* data, size_t size) { bytes.append(data, size); });
    return bytes;
}

WinHttpFetcher::WinHttpFetcher()
{
    // The constructor throws a Failure rather than leave a fetcher without a session.
    session_ = WinHttpOpen(L"Quillmesh-Update/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_)
        throw Failure(windows_error("Windows could not start its HTTP client", GetLastError()));
    WinHttpSetTimeouts(session_, kTimeoutMilliseconds, kTimeoutMilliseconds, kTimeoutMilliseconds,
                       kTimeoutMilliseconds);
}

WinHttpFetcher::~WinHttpFetcher()
{
    WinHttpCloseHandle(session_);
}

namespace {
// Closes its handle on every way out of fetch, throws included.
struct Handle {
    HINTERNET value = nullptr;
    ~Handle()
    {
        if (value)
            WinHttpCloseHandle(value);
    }
};
} // namespace

void WinHttpFetcher::fetch(const std::string& url, std::uint64_t max_length, const Sink& sink)
{
    const std::uint64_t seconds = download_seconds(max_length);
    const ULONGLONG deadline = GetTickCount64() + seconds * 1000;
    // Throws once the deadline has passed; otherwise it returns the milliseconds left, capped at
    // 30 s. With 70 s left it returns 30000, and with 2 s left it returns 2000.
    auto remaining = [&]() -> DWORD {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            throw Unreachable("could not download " + url + ": it took longer than the " +
                              std::to_string(seconds) + " s that " + std::to_string(max_length) +
                              " bytes may take");
        return DWORD(std::min<ULONGLONG>(deadline - now, kTimeoutMilliseconds));
    };
    auto fail = [&](const char* step) {
        // Read first, before building strings or checking the deadline can overwrite it.
        DWORD error = GetLastError();
        remaining(); // the deadline's own message, when it has passed
        const char* reason = error == ERROR_WINHTTP_CANNOT_CONNECT ? "the server cannot be reached"
                             : error == ERROR_WINHTTP_TIMEOUT ? "the server did not answer in time"
                             : error == ERROR_WINHTTP_NAME_NOT_RESOLVED
                                 ? "the server's name is unknown"
                                 : step;
        throw Unreachable("could not download " + url + ": " + reason + " (WinHTTP error " +
                          std::to_string(error) + ")");
    };
    std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 with null pointers make WinHttpCrackUrl point into `wide` rather than copy, so
    // each part is a pointer plus a length.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
        throw Failure("cannot download " + url + ": not an http or https address");
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query stays with the path, so "/a.json?x=1" is requested whole.
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty())
        path = L"/";

    Handle connection, request;
    connection.value = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
    if (!connection.value)
        fail("the connection failed");
    request.value =
        WinHttpOpenRequest(connection.value, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request.value)
        fail("the request failed");
    remaining();
    if (!WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.value, nullptr))
        fail("the request failed");

    remaining();
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        fail("the answer had no status");
    if (status == 403 || status == 404)
        throw NotFound("could not download " + url + ": the server has no such file (HTTP " +
                       std::to_string(status) + ")");
    if (status >= 500)
        throw Unreachable("could not download " + url + ": the server answered HTTP " +
                          std::to_string(status));
    // Any other answer, such as 401 or a redirect left unfollowed, is a plain Failure, not a
    // repository outage.
    if (status != 200)
        throw Failure("could not download " + url + ": the server answered HTTP " +
                      std::to_string(status));
    wchar_t length_text[32];
    size = sizeof length_text;
    // An announced length that is too long is refused before any byte is read. A missing or
    // unparsable header (the latter reads as 0) leaves the bound to the count in the loop.
    if (WinHttpQueryHeaders(request.value, WINHTTP_QUERY_CONTENT_LENGTH,
                            WINHTTP_HEADER_NAME_BY_INDEX, length_text, &size,
                            WINHTTP_NO_HEADER_INDEX) &&
        _wcstoui64(length_text, nullptr, 10) > max_length)
        throw Failure("refused " + url + ": the server announces " + narrow(length_text) +
                      " bytes, more than the " + std::to_string(max_length) + " it may have");

    // Each read takes what has come, no more, so that the deadline is
    // looked at between pieces however slowly they come.
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        DWORD wait = remaining();
        // A read that stalls therefore fails at the deadline instead of up to 30 s after it.
        WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
        DWORD available = 0, read = 0;
        if (!WinHttpQueryDataAvailable(request.value, &available))
            fail("the download broke off");
        remaining();
        // No data available means the body has ended.
        if (available == 0)
            break;
        if (!WinHttpReadData(request.value, buffer.data(),
                             std::min<DWORD>(available, DWORD(buffer.size())), &read))
            fail("the download broke off");
        if (read == 0)
            break;
        total += read;
        // Counted before the sink sees the piece, so no byte past max_length is ever handed on.
        if (total > max_length)
            throw Failure("refused " + url + ": the server sends more than the " +
                          std::to_string(max_length) + " bytes it may have");
        sink(buffer.data(), read);
    }
}
