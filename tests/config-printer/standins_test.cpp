// The stand-in formatters: the printer's expected texts rest on them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "control_tool.h"

namespace {

TEST(KeyToBase64, StandardAlphabetWithPadding) {
  struct key_case {
    uint8_t first;
    uint8_t rest;
    int step;
    const char *text;
  };
  // Bytes: first, then rest + step * i.
  const key_case cases[] = {
      {0, 0, 0, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {0, 1, 1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {0xff, 0xff, 0, "//////////////////////////////////////////8="},
      {0xfb, 0xef, 0, "++/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+8="},
  };
  // Each row stands for a whole key: {0, 1, 1} gives the bytes 0, 1, 2 up to 31, and {0xfb, 0xef,
  // 0} gives 0xfb followed by 0xef throughout. The bytes fb ef ef split into the six-bit values
  // 62, 62, 63, 47, hence "++/v", so both symbols of the alphabet are covered.
  for (const key_case &c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t key[WG_KEY_LEN];
    key[0] = c.first;
    for (int i = 1; i < WG_KEY_LEN; ++i) key[i] = static_cast<uint8_t>(c.rest + c.step * (i - 1));
    char text[WG_KEY_B64_LEN + 1];
    // The buffer is one byte longer than the encoder may use; the last '#' must survive the call.
    std::memset(text, '#', sizeof text);
    key_to_base64(text, key);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(text[WG_KEY_B64_LEN], '#') << "wrote past the 45-byte buffer";
  }
}

TEST(RangeToString, OneNumberWhenTheEndsAreEqual) {
  struct range_case {
    uint32_t min, max;
    const char *text;
  };
  // The pair {10, 5} stays in its given order: the ends are neither sorted nor merged.
  const range_case cases[] = {
      {0, 0, "0"}, {5, 5, "5"}, {5, 10, "5-10"}, {10, 5, "10-5"}, {0, 65535, "0-65535"},
  };
  for (const range_case &c : cases) {
    EXPECT_STREQ(u16_range_to_string({static_cast<uint16_t>(c.min), static_cast<uint16_t>(c.max)}), c.text);
    EXPECT_STREQ(u32_range_to_string({c.min, c.max}), c.text);
  }
  // The largest 32-bit value has no 16-bit counterpart, so only the 32-bit formatter is asked.
  EXPECT_STREQ(u32_range_to_string({4294967295u, 4294967295u}), "4294967295");
  EXPECT_STREQ(u32_range_to_string({0, 4294967295u}), "0-4294967295");
}

}  // namespace
