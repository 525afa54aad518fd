// The control channel as the client sees it: greeting, request line limits
// and decoding, against the real helper binary.
#include <gtest/gtest.h>

#include "harness.h"
#include "host_checks.h"
#include "messages.h"
#include "profiles.h"

namespace e2e {
namespace {

class Channel : public ::testing::Test {
 protected:
  void SetUp() override { resetHost(); }
};

// The messages a request line gets, up to the first that decides its fate.
std::vector<Status> answerTo(const std::string& bytes, bool closeAfter = false) {
  // Each call starts a helper of its own, so no case depends on what an earlier one left in the
  // connection.
  HelperRun helper;
  EXPECT_TRUE(helper.greeted());
  helper.send(bytes);
  // Only the writing side is shut, so the helper sees the end of the stream while its answer can
  // still be read.
  if (closeAfter) helper.closeWrite();
  std::vector<Status> messages;
  while (auto status = helper.next()) {
    messages.push_back(*status);
    // An accepted request would go on to set up a session; stopping at the validated message and
    // closing the connection keeps these tests to the decoding.
    if (status->state == "error" || *status == validated) break;
  }
  helper.close();
  helper.wait();
  return messages;
}

const std::vector<Status> readFailed = {error("REQUEST_READ_FAILED")};
const std::vector<Status> invalidProfile = {error("INVALID_PROFILE")};
const std::vector<Status> accepted = {validated};

// Pads a request line with JSON white space to exactly `size` bytes.
std::string padded(const std::string& json, std::size_t size) {
  // The size must exceed the length of the JSON, or the unsigned subtraction wraps. The 27-byte
  // request below, padded to 100000, gets 99972 spaces and the newline.
  std::string line = json + std::string(size - json.size() - 1, ' ') + "\n";
  EXPECT_EQ(line.size(), size);
  return line;
}

// Puts `bytes` between a request line and its newline.
std::string withBehind(std::string line, const std::string& bytes) { return line.insert(line.size() - 1, bytes); }

TEST_F(Channel, TheLineLimitIsOneHundredThousandBytesNewlineIncluded) {
  // The profile is invalid on purpose: INVALID_PROFILE proves that the line was read and decoded,
  // while one byte more fails before the profile is looked at.
  const std::string request = R"({"profile":"not a profile"})";
  EXPECT_EQ(answerTo(padded(request, 100000)), invalidProfile);
  EXPECT_EQ(answerTo(padded(request, 100001)), readFailed);
  // No newline within the reader's buffer at all.
  EXPECT_EQ(answerTo(std::string(140000, ' ')), readFailed);
}

TEST_F(Channel, DecodingRules) {
  // The answer shows how far a request got: readFailed means it fell at reading or decoding,
  // invalidProfile that it passed both. With routing and profile both invalid the answer is
  // readFailed, so routing is judged first.
  struct Case {
    const char* name;
    // A std::string rather than a C string, because one case carries a NUL byte that would cut the
    // text short.
    std::string bytes;
    bool closeAfter;
    std::vector<Status> answer;
  } cases[] = {
      {"valid", requestLine(normalProfile), false, accepted},
      {"carriage return before the newline", withBehind(requestLine(normalProfile), "\r"), false, accepted},
      {"keys in any letter case", nlohmann::json{{"PROFILE", normalProfile}, {"Probe", false},
                                                 {"ROUTING", {{"MODE", "off"}, {"DirectIPV4", {"x"}}}}, {"extra", 1}}
                                                      .dump() + "\n",
       false, accepted},
      {"null request", "null\n", false, invalidProfile},
      {"no newline, then the end of the stream", R"({"profile":"x"})", true, readFailed},
      {"two objects", R"({"profile":"x"} {"profile":"y"})" "\n", false, readFailed},
      {"object then text", R"({"profile":"x"} x)" "\n", false, readFailed},
      {"a NUL byte and more behind a valid request", withBehind(requestLine(normalProfile), std::string(1, '\0') + "x"),
       false, readFailed},
      {"an array", "[]\n", false, readFailed},
      {"probe as a string", R"({"probe":"true"})" "\n", false, readFailed},
      {"routing not an object", R"({"routing":"ru"})" "\n", false, readFailed},
      {"directIPv4 not strings", R"({"routing":{"mode":"ru","directIPv4":[10]}})" "\n", false, readFailed},
      {"routing and profile both invalid", R"({"profile":"x","routing":{"mode":"RU"}})" "\n", false, readFailed},
      {"routing invalid", nlohmann::json{{"profile", normalProfile}, {"routing", {{"mode", "ru"}}}}.dump() + "\n", false,
       readFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(answerTo(c.bytes, c.closeAfter), c.answer) << c.name;
}

TEST_F(Channel, SilenceAfterTheGreetingIsRefusedAfterFifteenSeconds) {
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  // The clock starts once the greeting has been read, slightly after the helper may have begun its
  // own count; the lower bound of 14 seconds leaves room for that.
  auto start = std::chrono::steady_clock::now();
  // Comparing all that arrives until the stream ends also shows that the refusal is sent once,
  // with nothing after it.
  EXPECT_EQ(helper.rest(), readFailed);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 14s);
  EXPECT_LT(waited, 40s);
  EXPECT_EQ(helper.wait(), 1);
}

TEST_F(Channel, TheGreetingCarriesTheTokenExactly) {
  HelperRun helper;
  EXPECT_TRUE(helper.greeted());  // compares the whole line {"hello":"<token>"}\n
  // Leaving without a request counts as a failure, hence status 1.
  helper.close();
  EXPECT_EQ(helper.wait(), 1);
}

}  // namespace
}  // namespace e2e
