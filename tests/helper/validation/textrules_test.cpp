/*
 * Runs small text checks over tables of accepted and refused values, then does the same for UTF-8
 * validation and the trimming of white space. The predicates share one signature, so a single
 * table can carry the function beside the value and one loop serves them all.
 */
#include "validation/textrules.h"

#include <gtest/gtest.h>

#include <string>

namespace varnok::text {
namespace {

using Predicate = bool (*)(std::string_view);

struct Case {
  const char* rule;
  Predicate predicate;
  std::string value;
  bool ok;
};

// 26 capitals, 16 small letters and "+" make 43. Cases that swap the beginning keep that length:
// "0123456789/+" is 12 characters and replaces the first 12.
const std::string key43 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop+";  // 43 base64 characters
// Parentheses are needed here: with braces this would be a string of two characters instead of 64.
const std::string hex64(64, 'a');

// The values ending in "\n" catch a match that tolerates a final line feed. A key of 42 characters
// and "==" has the right total length of 44 and must still fail, so length alone is not enough.
// The last number case is a digit outside ASCII, which does not count as a digit.
const Case predicateCases[] = {
        Case{"token", isToken, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        Case{"token", isToken, hex64.substr(1), false}, Case{"token", isToken, hex64 + "a", false},
        Case{"token", isToken, "A" + hex64.substr(1), false}, Case{"token", isToken, "g" + hex64.substr(1), false},
        Case{"token", isToken, hex64 + "\n", false}, Case{"token", isToken, "", false},

        Case{"key", isKey, key43 + "=", true}, Case{"key", isKey, "0123456789/+" + key43.substr(12) + "=", true},
        Case{"key", isKey, key43.substr(1) + "=", false}, Case{"key", isKey, key43 + "A=", false},
        Case{"key", isKey, key43 + "A", false}, Case{"key", isKey, key43 + "==", false},
        Case{"key", isKey, key43 + "=\n", false}, Case{"key", isKey, "-" + key43.substr(1) + "=", false},
        Case{"key", isKey, key43.substr(0, 42) + "==", false}, Case{"key", isKey, " " + key43 + "=", false},

        Case{"number", isNumber, "0", true}, Case{"number", isNumber, "0001234567", true},
        Case{"number", isNumber, "", false}, Case{"number", isNumber, "-1", false},
        Case{"number", isNumber, "+1", false}, Case{"number", isNumber, "1 ", false},
        Case{"number", isNumber, "1\n", false}, Case{"number", isNumber, "\xef\xbc\x91", false},

        Case{"magic", isMagic, "1", true}, Case{"magic", isMagic, "1-2", true}, Case{"magic", isMagic, "20-10", true},
        Case{"magic", isMagic, "", false}, Case{"magic", isMagic, "-", false}, Case{"magic", isMagic, "1-", false},
        Case{"magic", isMagic, "-1", false}, Case{"magic", isMagic, "1--2", false},
        Case{"magic", isMagic, "1-2-3", false}, Case{"magic", isMagic, "1-2\n", false},
        Case{"magic", isMagic, "a-1", false},

        Case{"host", isEndpointHost, "a", true}, Case{"host", isEndpointHost, "vpn-1.Example.COM", true},
        Case{"host", isEndpointHost, "2001:db8::1", true}, Case{"host", isEndpointHost, "", false},
        Case{"host", isEndpointHost, "my_host", false}, Case{"host", isEndpointHost, "[::1]", false},
        Case{"host", isEndpointHost, "a b", false}, Case{"host", isEndpointHost, "a\n", false},
        Case{"host", isEndpointHost, "fe80::1%en0", false},

        Case{"utun", isUtunName, "utun0", true}, Case{"utun", isUtunName, "utun123", true},
        Case{"utun", isUtunName, "utun", false}, Case{"utun", isUtunName, "utunx", false},
        Case{"utun", isUtunName, "Utun1", false}, Case{"utun", isUtunName, "xutun1", false},
        Case{"utun", isUtunName, "utun1 ", false}, Case{"utun", isUtunName, "utun1\n", false},
        Case{"utun", isUtunName, "utun-1", false},
};

TEST(Predicates, MatchWholeValue) {
  for (const auto& c : predicateCases) {
    // The rule name is printed because a function pointer would not tell which check failed.
    EXPECT_EQ(c.predicate(c.value), c.ok) << c.rule << " on \"" << c.value << "\"";
  }
}

TEST(Utf8, WellFormedOnly) {
  // The overlong "\xc0\xaf" would decode to 0x2F, a plain "/", which has to be written as one
  // byte. "\xed\xa0\x80" would be U+D800. A "\x" escape takes in every hex digit that follows, so
  // a literal must not go on with one.
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {"Wi-Fi", true}, {"Caf\xc3\xa9", true}, {"\xe2\x80\x94", true}, {"\xf0\x9f\x9b\x9c", true},
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xc3", false},                          // cut short
      {"\xa9", false},                          // a continuation byte on its own
      {"\xc0\xaf", false}, {"\xe0\x80\xaf", false}, {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},                 // a surrogate
      {"\xf4\x90\x80\x80", false},             // above U+10FFFF
      {"\xff", false}, {"Caf\xe9", false}};     // Latin-1
  for (const auto& [s, ok] : cases) EXPECT_EQ(isUtf8(s), ok) << s;
}

TEST(TrimSpace, StripsToolWhiteSpaceAtBothEndsOnly) {
  // All six ASCII white space characters are stripped, and a text made of nothing else becomes
  // empty. Byte 0x85 stays: some locales class it as a space, but in UTF-8 it can be part of a
  // character.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\rutun3\r\n", "utun3"}, {"", ""}, {" \n ", ""}, {"a b", "a b"}, {"\x85x", "\x85x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(trimSpace(in), out) << in;
}

}  // namespace
}  // namespace varnok::text
