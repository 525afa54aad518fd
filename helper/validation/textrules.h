// Small named predicates for the helper's text patterns. Each matches the whole
// value in one linear pass (no regular-expression engine on untrusted input).
#pragma once

#include <string_view>

namespace varnok::text {

bool isToken(std::string_view s);         // exactly 64 of 0-9 a-f
bool isKey(std::string_view s);           // 43 of A-Z a-z 0-9 + / then "="
bool isNumber(std::string_view s);        // one or more ASCII digits
bool isMagic(std::string_view s);         // digits, optionally "-" and digits
bool isEndpointHost(std::string_view s);  // one or more of A-Z a-z 0-9 . : -
bool isUtunName(std::string_view s);      // "utun" and one or more digits
// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool isUtf8(std::string_view s);

// White space of the tools' output and the interface-name file:
// space, \t, \n, \v, \f, \r.
bool isSpace(char c);
std::string_view trimSpace(std::string_view s);

}  // namespace varnok::text
