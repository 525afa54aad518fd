// The string tokens of a JSON text, found, checked and decoded by our own code
// exactly as the JSON library's lexer takes them. The library copies the token
// it stops at into plain strings of its own (its error message), and a string
// of the request line holds the profile's key: the library is given the line
// with every string emptied, and never sees a string's bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace varnok {

// The bytes between a string token's quotes, as offsets into the text.
struct StringToken {
  std::size_t begin;  // the first byte after the opening quote
  std::size_t end;    // the closing quote
};

// Every string token of `text`, in order: a '"' outside a string opens one,
// inside it a backslash escapes what follows and a '"' closes it. Nothing when
// any of them is malformed: a byte below 0x20; an escape other than \" \\ \/
// \b \f \n \r \t and \u with four hexadecimal digits; a \u surrogate that is
// not a high one directly followed by an escaped low one; bytes that are not
// UTF-8 (a stray continuation byte, an overlong form, a surrogate, a code
// point above U+10FFFF, a sequence cut short); no closing quote.
std::optional<std::vector<StringToken>> findStringTokens(std::string_view text);

// What a token found above stands for: its escapes replaced (\u as UTF-8,
// a surrogate pair as one code point), every other byte as it is. Never longer
// than the token: writes it to `out`, which has room for `content.size()`
// bytes, and returns its length.
std::size_t decodeString(std::string_view content, char* out);

}  // namespace varnok
