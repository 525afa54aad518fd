// Text that may hold key material (the request line, the profile, the engine
// configuration): every block it ever used is zeroed before it is freed, and
// its own inline buffer when it goes, so no path can forget a wipe.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "core/wipe.h"

namespace varnok {

// Zeroes each block before handing it back.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  constexpr WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(reinterpret_cast<char*>(p), n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A fixed buffer for bytes that may hold key material. Its memory is not
// touched beyond what is written to it (so a large buffer that holds a short
// line costs no more than the line), and it is wiped up to the furthest byte
// ever written when it goes.
class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t size) : data_(new char[size]), size_(size) {}
  ~SecretBuffer() { wipe(data_, written_); delete[] data_; }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Bytes up to `end` have been written: the wipe covers them.
  void wrote(std::size_t end) { written_ = end > written_ ? end : written_; }

 private:
  char* data_;
  std::size_t size_;
  std::size_t written_ = 0;
};

class SecretString : public WipingString {
 public:
  using WipingString::WipingString;
  SecretString() = default;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) noexcept = default;

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return std::string_view(a) == std::string_view(b);
  }
  friend bool operator==(const SecretString& a, std::string_view b) noexcept { return std::string_view(a) == b; }
  friend bool operator==(const SecretString& a, const char* b) noexcept { return std::string_view(a) == b; }

  ~SecretString() {
    wipe(data(), capacity());
    // A string that outgrew its inline buffer may have left its first
    // characters there: move back into it (the block is wiped as it goes)
    // and wipe it whole.
    clear();
    shrink_to_fit();
    wipe(data(), capacity());
  }
};

inline void wipe(WipingString& s) {
  wipe(s.data(), s.size());
  s.clear();
}

}  // namespace varnok
