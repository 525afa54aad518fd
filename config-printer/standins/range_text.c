/* Stand-ins for the control tool's range formatters: "5" for a range whose
 * two ends are equal, "5-10" otherwise. Both share one buffer, valid until
 * the next call of either. */
#include <stdio.h>

#include "control_tool.h"

static char range_text[sizeof "4294967295-4294967295"];

const char *u16_range_to_string(struct u16_range range) {
  struct u32_range wide = {range.min, range.max};
  return u32_range_to_string(wide);
}

const char *u32_range_to_string(struct u32_range range) {
  if (range.min == range.max)
    snprintf(range_text, sizeof range_text, "%lu", (unsigned long)range.min);
  else
    snprintf(range_text, sizeof range_text, "%lu-%lu", (unsigned long)range.min,
             (unsigned long)range.max);
  return range_text;
}
