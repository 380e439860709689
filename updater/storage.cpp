/*
 * Gathers the Windows file and text helpers: UTF-8 and UTF-16 conversion, console output that
 * escapes hidden characters, and messages built from system error codes. Files are read only if
 * they are regular and within a size limit. Files are written through AtomicFile, which fills a
 * temporary beside the target and renames it over the target only on commit. Arbitrary names are
 * encoded into file names Windows keeps distinct.
 */
#include "storage.h"

#include "crypto.h"
#include "failure.h"

#include <windows.h>

// Invalid UTF-8 is refused, not replaced: with MB_ERR_INVALID_CHARS the size query returns 0 and a
// Failure follows.
std::wstring widen(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()),
                                   nullptr, 0);
    if (size <= 0)
        throw Failure("a name is not valid UTF-8");
    std::wstring text(size, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), &text[0],
                        size);
    return text;
}

std::string narrow(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // The first call sizes the buffer and the second fills it.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string utf8(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &utf8[0], size, nullptr,
                        nullptr);
    return utf8;
}

void write_text(unsigned long which, const std::string& text)
{
    HANDLE handle = GetStdHandle(which);
    DWORD mode, written;
    // UTF-8 never yields more UTF-16 units than it has bytes, so text.size() + 1 units is enough.
    // The buffer is then cut to the count converted, which is 0 for empty text.
    std::wstring wide(text.size() + 1, L'\0');
    wide.resize(
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], int(wide.size())));
    // A console takes UTF-16 directly. A pipe or file gets UTF-8 bytes, converted back from the
    // wide text.
    if (GetConsoleMode(handle, &mode)) {
        WriteConsoleW(handle, wide.data(), DWORD(wide.size()), &written, nullptr);
    } else {
        std::string bytes = narrow(wide);
        WriteFile(handle, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    }
}

// Decodes one UTF-8 sequence at at into point and moves at past it; on false, at is unchanged.
// Example: C3 A9 has lead C3, so one extra byte: point starts as 0x03 and becomes (0x03 << 6) |
// 0x29 = 0xE9.
bool next_code_point(const std::string& text, size_t& at, char32_t& point)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    // C0 and C1 would start overlong two-byte forms, 80 to BF are continuation bytes, and F5 and
    // above would pass U+10FFFF. All of these map to 4, which is refused.
    size_t extra = lead < 0x80                   ? 0
                   : lead >= 0xC2 && lead < 0xE0 ? 1
                   : lead >= 0xE0 && lead < 0xF0 ? 2
                   : lead >= 0xF0 && lead < 0xF5 ? 3
                                                 : 4;
    // The last byte of the sequence, at + extra, must exist.
    if (extra == 4 || at + extra >= text.size())
        return false;
    // The lead keeps 5, 4 or 3 payload bits for 1, 2 or 3 extra bytes.
    point = extra == 0 ? lead : lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return false;
        point = (point << 6) | (next & 0x3F);
    }
    static const char32_t least[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (below the least value for that length), points past U+10FFFF and
    // UTF-16 surrogates.
    if (point < least[extra] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000))
        return false;
    at += extra + 1;
    return true;
}

std::string one_line(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        char32_t point = 0;
        // A byte that starts no valid sequence becomes U+FFFD, and decoding resumes at the next
        // byte.
        if (!next_code_point(text, i, point)) {
            line += "\xEF\xBF\xBD"; // U+FFFD for a byte that is not UTF-8
            ++i;
            continue;
        }
        // Hidden points are C0 and C1 controls, DEL, the line and paragraph separators, LRM and
        // RLM, bidi embeddings and overrides, and isolates. Each could break or reorder a printed
        // line.
        bool hidden = point < 0x20 || (point >= 0x7F && point < 0xA0) || point == 0x2028 ||
                      point == 0x2029 || point == 0x200E || point == 0x200F ||
                      (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
        if (!hidden) {
            line.append(text, start, i - start);
        } else if (point < 0x80) {
            line += "\\x";
            line += digits[point >> 4];
            line += digits[point & 15];
        } else {
            line += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                line += digits[(point >> shift) & 15];
        }
    }
    return line;
}

void write_line(unsigned long which, const std::string& text)
{
    // Output through write_line stays on one line: newlines inside text are escaped before the
    // final one is added.
    write_text(which, one_line(text) + "\n");
}

std::string windows_error(const std::string& what, unsigned long code)
{
    wchar_t* message = nullptr;
    std::string text;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in message, which
    // is why &message is cast. LocalFree releases it.
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr)) {
        text = narrow(message);
        LocalFree(message);
        // Trims the trailing line break, spaces and full stop, so code 2 reads: what: The system
        // cannot find the file specified (error 2). A code with no message gives what: (error N).
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                                 text.back() == '.'))
            text.pop_back();
    }
    return what + ": " + (text.empty() ? "" : text + " ") + "(error " + std::to_string(code) + ")";
}

std::optional<std::string> read_file(const std::wstring& path, std::uint64_t max_length)
{
    // The file itself: a link in its place is refused, never followed.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // A missing file or folder is not an error: nullopt lets callers tell an absent file from
        // an empty one.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::nullopt;
        throw Failure(windows_error("could not open " + narrow(path), error));
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // The open did not follow a reparse point, so a link opens as itself and is refused here, as
    // is a folder.
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(file);
        throw Failure(narrow(path) + " is a link or a folder, not a file");
    }
    LARGE_INTEGER size{};
    std::string bytes;
    bool ok = GetFileSizeEx(file, &size);
    // The size is checked before allocating, so an oversized file is never read into memory.
    if (ok && std::uint64_t(size.QuadPart) > max_length) {
        CloseHandle(file);
        throw Failure(narrow(path) + " is larger than the " + std::to_string(max_length) +
                      " bytes it may be");
    }
    if (ok) {
        bytes.resize(size_t(size.QuadPart));
        DWORD read = 0;
        // One ReadFile of the whole size, where a short read counts as failure. An empty file
        // skips the read.
        ok = bytes.empty() || (ReadFile(file, &bytes[0], DWORD(bytes.size()), &read, nullptr) &&
                               read == bytes.size());
    }
    // Captured before CloseHandle, which may change the last error.
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok)
        throw Failure(windows_error("could not read " + narrow(path), error));
    return bytes;
}

// The temporary sits beside the target, in the same folder, for the rename at commit.
AtomicFile::AtomicFile(const std::wstring& path) : path_(path), temporary_(path + L"~partial")
{
    // A new file: whatever held the name before (a link too) is removed,
    // not written through.
    DeleteFileW(temporary_.c_str());
    // CREATE_NEW fails if anything still holds the temporary name after the delete, so an existing
    // file or link is never opened. Share mode 0 keeps other openers out while writing.
    file_ = CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file_ == INVALID_HANDLE_VALUE)
        throw Failure(windows_error("could not write " + narrow(temporary_), GetLastError()));
}

AtomicFile::~AtomicFile()
{
    // file_ is non-null only before commit. An uncommitted file is closed and its temporary
    // removed, leaving path_ untouched.
    if (file_) {
        CloseHandle(file_);
        DeleteFileW(temporary_.c_str());
    }
}

void AtomicFile::write(const void* data, size_t size)
{
    DWORD written = 0;
    // A zero-size write does nothing. A partial write throws, and the destructor then discards the
    // temporary.
    if (size && (!WriteFile(file_, data, DWORD(size), &written, nullptr) || written != size))
        throw Failure(windows_error("could not write " + narrow(temporary_), GetLastError()));
}

void AtomicFile::commit()
{
    // Flushed before the rename, so the target name never points at data not yet written to disk.
    if (!FlushFileBuffers(file_))
        throw Failure(windows_error("could not write " + narrow(temporary_), GetLastError()));
    CloseHandle(file_);
    // Cleared so that the destructor skips the close and the delete. write and commit both use
    // file_, so neither may follow commit.
    file_ = nullptr;
    // Replaces any existing target in one rename. On failure the temporary is removed and the old
    // target stays.
    if (!MoveFileExW(temporary_.c_str(), path_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        DeleteFileW(temporary_.c_str());
        throw Failure(windows_error("could not write " + narrow(path_), error));
    }
}

// If writing throws, the AtomicFile destructor removes the temporary, and the file at path keeps
// its old contents.
void write_file_atomically(const std::wstring& path, const std::string& bytes)
{
    AtomicFile file(path);
    file.write(bytes.data(), bytes.size());
    file.commit();
}

void remove_file(const std::wstring& path)
{
    // A missing file or folder counts as removed, so a second call does not throw.
    if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
        GetLastError() != ERROR_PATH_NOT_FOUND)
        throw Failure(windows_error("could not remove " + narrow(path), GetLastError()));
}

// Bytes that keep rejects become %XX in uppercase hex: 'A' (0x41) gives %41.
std::string percent_encode(const std::string& text, bool (*keep)(unsigned char))
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (keep(c)) {
            encoded += char(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

std::string safe_file_name(const std::string& name)
{
    if (name.empty())
        throw Failure("an empty name cannot be a file name");
    // Lowercase letters, digits, '-', '_' and '.' stay; every other byte
    // (capitals too, as Windows' names ignore case) becomes %XX.
    std::string safe = percent_encode(name, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
    // Names Windows reserves (con, nul, com1, "con.txt"...), and names of
    // dots only or ending in a dot: their first character is encoded too.
    std::string stem = safe.substr(0, safe.find('.'));
    static const char* const reserved[] = {"con", "prn", "aux", "nul"}; // CONIN$: '$' is %24
    bool device = false;
    for (const char* word : reserved)
        device = device || stem == word;
    if ((stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
         stem[3] >= '0' && stem[3] <= '9'))
        device = true;
    // Examples: con.txt becomes %63on.txt and com1 becomes %63om1. .. becomes %2E. here and then
    // %2E%2E at the trailing-dot step.
    if (device || safe.find_first_not_of('.') == std::string::npos)
        safe =
            percent_encode(name.substr(0, 1), [](unsigned char) { return false; }) + safe.substr(1);
    // Windows drops a name's trailing dots (and spaces, always encoded):
    // "a." would be "a".
    if (safe.back() == '.')
        safe = safe.substr(0, safe.size() - 1) + "%2E";
    // Long names: their start, then '~' (which no encoded name holds) and
    // the SHA-256 of the whole name.
    if (safe.size() > 120)
        safe = safe.substr(0, 56) + "~" + sha256_hex(name);
    return safe;
}
