/*
 * Turns signed JSON text into a Json value, and a Json value back into the exact bytes a signature
 * covers. parse_strict runs nlohmann's parser with a callback that refuses floats and deep nesting
 * as soon as they are read. The callback also tracks the keys seen in each open object; a
 * duplicate is only recorded there and refused once parsing ends. canonical walks the value
 * recursively through write, appending to one string.
 */
#include "canonical_json.h"

#include "failure.h"

#include <set>
#include <vector>

// TUF metadata nests a few levels deep; a limit keeps what reads it (the
// canonical writer recurses) from running out of stack on hostile input.
static const size_t kMaxDepth = 100;

Json parse_strict(const std::string& text, const std::string& what)
{
    // The keys seen so far in each object being read, innermost last.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    // The parser calls this for each event. Returning true keeps every value, and throwing here
    // ends the parse at once.
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (size_t(depth) > kMaxDepth)
            throw Failure(what + " is malformed: it nests deeper than " +
                          std::to_string(kMaxDepth) + " levels");
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            // A key arrives while its object is innermost, so back() is the right set. insert's
            // second is false for a repeat, and only the first repeat is kept, so the message
            // names the earliest one.
            if (!open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                duplicate = parsed.get<std::string>();
            break;
        case Json::parse_event_t::value:
            // nlohmann stores a number that fits neither int64 nor uint64 as a float, just like
            // 1.5 or 1e3, so all of these are refused here.
            if (parsed.is_number_float())
                throw Failure(what +
                              " is malformed: it holds a number that is not an integer "
                              "within 64 bits (" +
                              parsed.dump() + ")");
            break;
        default:
            break;
        }
        return true;
    };
    Json value;
    try {
        value = Json::parse(text, watch);
    } catch (const Json::exception& error) {
        throw Failure(what + " is not valid JSON: " + error.what());
    }
    // Because the duplicate is only recorded, a syntax error later in the text is reported before
    // it.
    if (!duplicate.empty())
        throw Failure(what + " is malformed: the key \"" + duplicate +
                      "\" appears twice in one object");
    return value;
}

static void write_string(const std::string& text, std::string& out)
{
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
}

static void write(const Json& value, std::string& out)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& item : value.items()) { // std::map: UTF-8 byte order is code point order
            if (!first)
                out += ',';
            first = false;
            write_string(item.key(), out);
            out += ':';
            write(item.value(), out);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        for (size_t i = 0; i < value.size(); ++i) {
            if (i)
                out += ',';
            write(value[i], out);
        }
        out += ']';
        break;
    }
    case Json::value_t::string:
        write_string(value.get_ref<const std::string&>(), out);
        break;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::null:
        out += "null";
        break;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        break;
    default:
        // Floats, binary values and discarded values reach here; parse_strict output never holds a
        // float, but a value built in code can.
        throw Failure("a signed value holds a number that is not an integer");
    }
}

std::string canonical(const Json& value)
{
    std::string out;
    write(value, out);
    return out;
}
