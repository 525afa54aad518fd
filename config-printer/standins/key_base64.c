/* Stand-in for the control tool's key formatter: standard Base64 with '='
 * padding. */
#include "control_tool.h"

_Static_assert(WG_KEY_LEN % 3 == 2, "a key ends in a two-byte group");

void key_to_base64(char base64[WG_KEY_B64_LEN], const uint8_t key[WG_KEY_LEN]) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int in = 0;
  int out = 0;

  for (; in + 3 <= WG_KEY_LEN; in += 3) {
    uint32_t group = (uint32_t)key[in] << 16 | (uint32_t)key[in + 1] << 8 | key[in + 2];
    base64[out++] = alphabet[group >> 18 & 63];
    base64[out++] = alphabet[group >> 12 & 63];
    base64[out++] = alphabet[group >> 6 & 63];
    base64[out++] = alphabet[group & 63];
  }
  /* 32 = 10 * 3 + 2: one group of two bytes is left, giving one '='. */
  {
    uint32_t group = (uint32_t)key[in] << 16 | (uint32_t)key[in + 1] << 8;
    base64[out++] = alphabet[group >> 18 & 63];
    base64[out++] = alphabet[group >> 12 & 63];
    base64[out++] = alphabet[group >> 6 & 63];
    base64[out++] = '=';
  }
  base64[out] = '\0';
}
