// Small named predicates for the helper's text patterns. Each matches the whole
// value in one linear pass (no regular-expression engine on untrusted input).
#pragma once

#include <cstddef>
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
// The length of the UTF-8 sequence at the front of `s`, whose first byte is
// 0x80 or above; 0 when it is malformed (by the rules of isUtf8).
std::size_t utf8Length(std::string_view s);

// White space of the tools' output and the interface-name file:
// space, \t, \n, \v, \f, \r.
bool isSpace(char c);
std::string_view trimSpace(std::string_view s);

}  // namespace varnok::text
