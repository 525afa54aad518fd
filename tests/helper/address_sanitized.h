// Whether this test program is built with AddressSanitizer, whose shadow
// memory takes far more address space than any limit a test sets.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOK_ADDRESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VARNOK_ADDRESS_SANITIZED 1
#endif

namespace varnok::test {
#ifdef VARNOK_ADDRESS_SANITIZED
inline constexpr bool addressSanitized = true;
#else
inline constexpr bool addressSanitized = false;
#endif
}  // namespace varnok::test
