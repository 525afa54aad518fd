// The private key must not outlive its holders in freed memory, on the
// accepting and on the refusing path: every block this program frees is
// searched for pieces of the key while a watch is on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channel/connection.h"
#include "channel/request.h"
#include "core/secret.h"
#include "validation/profile.h"

namespace {

constexpr std::string_view key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr std::size_t piece = 8;  // any 8 characters of the key in a row count

bool watching = false;
int sightings = 0;

bool holdsPieceOfKey(std::string_view bytes) {
  for (std::size_t at = 0; at + piece <= key.size(); ++at) {
    if (bytes.find(key.substr(at, piece)) != std::string_view::npos) return true;
  }
  return false;
}

// Each block carries its size in front, so that every kind of delete can look
// at the whole block before it goes, and starts zeroed, so that what it holds
// then was written by its own user (not left by an earlier one).
constexpr std::size_t header = alignof(std::max_align_t);

void* allocate(std::size_t n) {
  auto* block = static_cast<unsigned char*>(std::calloc(1, n + header));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &n, sizeof n);
  return block + header;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - header;
  std::size_t n;
  std::memcpy(&n, block, sizeof n);
  if (watching && holdsPieceOfKey({static_cast<const char*>(p), n})) ++sightings;
  std::free(block);
}

// Counts the blocks freed with a piece of the key while it lives.
struct KeyWatch {
  KeyWatch() {
    sightings = 0;
    watching = true;
  }
  ~KeyWatch() { watching = false; }
};

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace varnok {
namespace {

const std::string profileText =
    "[Interface]\n"
    "PrivateKey = " + std::string(key) + "\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 10.8.0.1\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = 203.0.113.7:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";

TEST(Secret, TheWatchSeesAPlainStringGo) {
  const std::string copy(key);
  KeyWatch watch;
  { std::string plain = copy + copy; }
  EXPECT_GE(sightings, 1);
}

TEST(Secret, AGrowingStringLeavesNothingBehind) {
  KeyWatch watch;
  {
    SecretString s;
    for (char c : key) s.push_back(c);  // every reallocation frees a block
    s += s;
    SecretString copy = s;
    SecretString moved = std::move(copy);
  }
  EXPECT_EQ(sightings, 0);
}

// A short text lives in the string itself; so do the first characters of one
// that outgrew that space. Both are gone once the string is.
TEST(Secret, TheInlineBufferIsWipedToo) {
  for (std::size_t grow : {0, 100}) {
    alignas(SecretString) unsigned char storage[sizeof(SecretString)];
    auto* s = new (storage) SecretString(key.substr(0, 15));
    s->append(grow, '.');
    s->~SecretString();
    const std::string_view left(reinterpret_cast<const char*>(storage), sizeof storage);
    for (std::size_t at = 0; at + 4 <= 15; ++at) {
      EXPECT_EQ(left.find(key.substr(at, 4)), std::string_view::npos) << grow << " " << key.substr(at, 4);
    }
  }
}

TEST(Secret, NeitherARefusedNorAnAcceptedProfileLeavesItsKey) {
  // Refused at its last line: the engine configuration was built up to there.
  const std::string refused = profileText + "ListenPort = 51820\n";
  {
    KeyWatch watch;
    EXPECT_TRUE(parseProfile(refused).error);
    EXPECT_EQ(sightings, 0);
  }
  {
    KeyWatch watch;
    auto accepted = parseProfile(profileText);
    EXPECT_FALSE(accepted.error);
    EXPECT_EQ(sightings, 0);
  }
}

TEST(Secret, DecodingTheRequestLeavesNoCopyOfTheKey) {
  const std::string line = nlohmann::json{{"profile", profileText}, {"probe", false}}.dump() + "\n";
  const std::string refusedLine = nlohmann::json{{"profile", profileText}, {"probe", "no"}}.dump() + "\n";
  KeyWatch watch;
  {
    auto request = decodeRequest(line);
    EXPECT_FALSE(request.error);
  }
  EXPECT_TRUE(decodeRequest(refusedLine).error);
  EXPECT_EQ(sightings, 0);
}

// The JSON library copies the token it stops at into error texts of its own:
// a line refused inside the profile string or right at it must not leave the
// key there.
TEST(Secret, ARequestRefusedInsideOrAtTheProfileLeavesNoCopyOfTheKey) {
  const std::string profile = nlohmann::json(profileText).dump();  // quoted and escaped
  const std::string unclosed = profile.substr(0, profile.size() - 1);
  const struct {
    const char* what;
    std::string line;
  } rows[] = {
      {"a raw control byte", "{\"profile\":" + unclosed + "\x01\"}\n"},
      {"invalid UTF-8", "{\"profile\":" + unclosed + "\xC3\x28\"}\n"},
      {"an unknown escape", "{\"profile\":" + unclosed + "\\x\"}\n"},
      {"a lone low surrogate", "{\"profile\":" + unclosed + "\\udc00\"}\n"},
      {"no closing quote", "{\"profile\":" + unclosed + "\n"},
      {"no colon before it", "{\"profile\" " + profile + "}\n"},
      {"no comma before it", "{\"probe\":true " + profile + "}\n"},
  };
  for (const auto& row : rows) {
    KeyWatch watch;
    EXPECT_EQ(decodeRequest(row.line).error.text, "REQUEST") << row.what;
    EXPECT_EQ(sightings, 0) << row.what;
  }
}

TEST(Secret, TheLineReaderLeavesNoCopyOfTheKey) {
  const std::string line = nlohmann::json{{"profile", profileText}}.dump() + "\n";
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd helper(fds[0]), client(fds[1]);
  ASSERT_EQ(::write(client.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_EQ(::write(client.get(), line.data(), line.size() - 1), static_cast<ssize_t>(line.size() - 1));
  KeyWatch watch;
  {
    LineReader reader(helper.get());
    auto first = reader.readLine(Deadline::in(std::chrono::seconds(10)));
    EXPECT_EQ(first.value, line);
    // The second line never ends: it stays in the reader's buffer.
  }
  EXPECT_EQ(sightings, 0);
}

}  // namespace
}  // namespace varnok
