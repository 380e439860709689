// JSON as the signatures cover it: parsed strictly, and written in the
// canonical form (OLPC) that TUF signs.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

using Json = nlohmann::json;

// Parses `text`; a duplicate key, a number that is not an integer, nesting
// deeper than 100 levels, trailing data or text that is not UTF-8 is
// refused with a Failure naming `what`.
Json parse_strict(const std::string& text, const std::string& what);

// The canonical form: keys sorted by code point, no whitespace, only '\' and
// '"' escaped, integers only (a Failure for anything else).
std::string canonical(const Json& value);
