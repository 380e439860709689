// Files of the updater: trusted metadata and downloaded targets, written so
// that a crash at any moment leaves the old file or the new one whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& text);

// A file's bytes, or nothing when there is no such file; a Failure when it
// is larger than `max_length` or cannot be read.
std::optional<std::string> read_file(const std::wstring& path, std::uint64_t max_length);

// A file written in full beside `path` (as `path`~partial, a name no safe
// name has), then flushed and moved over `path`: a crash at any moment
// leaves the old file or the new one whole. Unless committed, the
// temporary file is removed.
class AtomicFile {
  public:
    explicit AtomicFile(const std::wstring& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    void write(const void* data, size_t size);
    void commit();

  private:
    std::wstring path_, temporary_;
    void* file_; // HANDLE; null once closed
};

void write_file_atomically(const std::wstring& path, const std::string& bytes);

void remove_file(const std::wstring& path);

// `text` with every byte that `keep` refuses written as %XX.
std::string percent_encode(const std::string& text, bool (*keep)(unsigned char));

// A Windows file name for `name` (a role's name or a target's path): the
// same name always gives the same file name, two names never one, whatever
// the characters, case or length.
std::string safe_file_name(const std::string& name);

// The code point of the UTF-8 sequence at text[at], moving `at` past it;
// false, `at` unchanged, when the bytes there are not UTF-8 (overlong
// forms and surrogates included).
bool next_code_point(const std::string& text, size_t& at, char32_t& point);

// `text` as one line that shows what it holds: control characters (C0,
// DEL, C1), the line and paragraph separators U+2028 and U+2029, and the
// marks that reorder text (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) are written as \xHH or \uHHHH, and bytes that are not
// UTF-8 as U+FFFD. Every text the updater shows, logs or records goes
// through it, so that nothing that came from a server or from metadata can
// end a line or forge one.
std::string one_line(const std::string& text);

// Writes `text` to the standard handle `which` (STD_OUTPUT_HANDLE, ...): to
// a console as text, else as UTF-8. Bytes that are not UTF-8 become
// U+FFFD.
void write_text(unsigned long which, const std::string& text);

// write_text of one_line(text) and a line's end.
void write_line(unsigned long which, const std::string& text);

// Reports a Windows error: "what: Windows' message (error N)".
std::string windows_error(const std::string& what, unsigned long code);
