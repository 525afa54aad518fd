/*
 * Finds the quoted strings in a text, checks them, and turns their contents into the bytes they
 * stand for. findStringTokens jumps from quote to quote, and closingQuote walks each string by
 * whole units: a plain byte, an escape or a UTF-8 sequence. A unit length of 0 means malformed and
 * discards the whole result, not just that string. decodeString repeats none of these checks, so
 * it may only be given ranges that findStringTokens returned.
 */
#include "channel/json_strings.h"

#include <cstring>

#include "validation/textrules.h"

namespace varnok {
namespace {

using Byte = unsigned char;

bool isHexDigit(Byte c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hexValue(Byte c) {
  // Valid only after isHexDigit: digits sort below both letter ranges in ASCII, so one comparison
  // separates them.
  if (c <= '9') return c - '0';
  return (c | 0x20u) - 'a' + 10;  // either letter case
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code unit of a "\uXXXX" at `at`; -1 when there is none.
long escapedUnit(const Byte* at, const Byte* end) {
  // All six bytes must be there before any is read; callers rely on this to ask at the very end of
  // the input.
  if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
  long unit = 0;
  for (int i = 2; i < 6; ++i) {
    if (!isHexDigit(at[i])) return -1;
    unit = unit * 16 + hexValue(at[i]);
  }
  return unit;
}

// The length of the escape starting with the backslash at `at`; 0 when it is
// malformed.
std::size_t escapeLength(const Byte* at, const Byte* end) {
  if (end - at < 2) return 0;
  switch (at[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return 2;
    case 'u': break;
    default: return 0;
  }
  const long unit = escapedUnit(at, end);
  if (unit < 0 || isLowSurrogate(unit)) return 0;
  if (!isHighSurrogate(unit)) return 6;
  // With nothing after the high half, escapedUnit gives -1, which is no low surrogate, so the
  // escape is refused.
  return isLowSurrogate(escapedUnit(at + 6, end)) ? 12 : 0;
}

// The length of the UTF-8 sequence whose first byte, 0x80 or above, is at
// `at`; 0 when it is malformed.
std::size_t utf8Length(const Byte* at, const Byte* end) {
  return text::utf8Length(std::string_view(reinterpret_cast<const char*>(at), static_cast<std::size_t>(end - at)));
}

// The closing quote of the string whose content starts at `at`; nullptr when
// the string is malformed.
const Byte* closingQuote(const Byte* at, const Byte* end) {
  while (at < end) {
    const Byte c = *at;
    if (c == '"') return at;
    std::size_t length = 1;
    if (c == '\\') {
      length = escapeLength(at, end);
    } else if (c < 0x20) {
      length = 0;
    } else if (c >= 0x80) {
      length = utf8Length(at, end);
    }
    if (length == 0) return nullptr;
    // Stepping over a whole escape keeps the quote in \" from being taken for the closing one.
    at += length;
  }
  return nullptr;
}

// U+20AC, for example, becomes E2 82 AC. A six-byte escape yields at most three bytes and a
// twelve-byte pair four, so the output cannot outgrow the token.
char* putUtf8(unsigned long point, char* out) {
  const auto put = [&out](unsigned long byte) { *out++ = static_cast<char>(byte); };
  if (point < 0x80) {
    put(point);
  } else if (point < 0x800) {
    put(0xC0 | (point >> 6));
    put(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    put(0xE0 | (point >> 12));
    put(0x80 | ((point >> 6) & 0x3F));
    put(0x80 | (point & 0x3F));
  } else {
    put(0xF0 | (point >> 18));
    put(0x80 | ((point >> 12) & 0x3F));
    put(0x80 | ((point >> 6) & 0x3F));
    put(0x80 | (point & 0x3F));
  }
  return out;
}

char unescaped(Byte c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return static_cast<char>(c);  // '"', '\\' and '/' stand for themselves
  }
}

}  // namespace

std::optional<std::vector<StringToken>> findStringTokens(std::string_view text) {
  const auto* begin = reinterpret_cast<const Byte*>(text.data());
  const auto* end = begin + text.size();
  std::vector<StringToken> tokens;
  for (const Byte* at = begin; (at = static_cast<const Byte*>(std::memchr(at, '"', static_cast<std::size_t>(end - at))));) {
    const Byte* close = closingQuote(at + 1, end);
    if (close == nullptr) return std::nullopt;
    tokens.push_back({static_cast<std::size_t>(at + 1 - begin), static_cast<std::size_t>(close - begin)});
    // Resuming behind the closing quote keeps it from opening another string.
    at = close + 1;
  }
  return tokens;
}

std::size_t decodeString(std::string_view content, char* out) {
  const auto* at = reinterpret_cast<const Byte*>(content.data());
  const auto* end = at + content.size();
  char* const start = out;
  while (at < end) {
    const Byte* backslash = static_cast<const Byte*>(std::memchr(at, '\\', static_cast<std::size_t>(end - at)));
    const Byte* plainEnd = backslash ? backslash : end;
    // Runs without a backslash are copied whole; memcpy requires that `out` does not overlap
    // `content`.
    std::memcpy(out, at, static_cast<std::size_t>(plainEnd - at));
    out += plainEnd - at;
    at = plainEnd;
    if (at == end) break;
    // A backslash is never the last byte of a checked token, so this read stays inside it.
    if (at[1] != 'u') {
      *out++ = unescaped(at[1]);
      at += 2;
      continue;
    }
    unsigned long point = static_cast<unsigned long>(escapedUnit(at, end));
    at += 6;
    if (isHighSurrogate(static_cast<long>(point))) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<unsigned long>(escapedUnit(at, end)) - 0xDC00);
      at += 6;
    }
    out = putUtf8(point, out);
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace varnok
