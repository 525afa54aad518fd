#include "channel/request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnok {
namespace {

struct Case {
  std::string line;
  std::string profile;
  bool probe;
  std::string mode;
  std::vector<std::string> direct;
};

void expectDecodes(const Case& c) {
  const auto r = decodeRequest(c.line);
  ASSERT_FALSE(r.error) << c.line;
  EXPECT_EQ(r.value.Profile, c.profile) << c.line;
  EXPECT_EQ(r.value.Probe, c.probe) << c.line;
  EXPECT_EQ(r.value.Routing.Mode, c.mode) << c.line;
  EXPECT_EQ(r.value.Routing.DirectIPv4, c.direct) << c.line;
}

TEST(Request, Accepted) {
  const Case cases[] = {
      {R"({"profile":"p","probe":true,"routing":{"mode":"ru","directIPv4":["10.0.0.0/8","192.0.2.0/24"]}})"
       "\n",
       "p", true, "ru", {"10.0.0.0/8", "192.0.2.0/24"}},
      {"{\"probe\":true}\r\n", "", true, "", {}},
      {"{\"probe\":true}", "", true, "", {}},
      {" \t{ \"profile\" : \"a\\nb\\u0041\" } \t\r\n", "a\nbA", false, "", {}},
      {"null\n", "", false, "", {}},
      {" null \r\n", "", false, "", {}},
      {"{}\n", "", false, "", {}},
      // Member names match without regard to case; unescaping happens first.
      {R"({"Profile":"x","PROBE":true,"Routing":{"MODE":"off","DirectIPV4":["a"]}})", "x", true, "off", {"a"}},
      {R"({"pro\u0066ile":"x"})", "x", false, "", {}},
      // Unknown members are ignored whatever they hold, at any depth.
      {R"({"extra":{"a":[1,2.5e3,-0,{"b":null,"probe":"x"}],"c":true},"profile":"x","e":1e308})", "x", false, "", {}},
      {R"({"routing":{"x":[[[]]],"mode":"off","profile":1}})", "", false, "off", {}},
      {R"({"profile ":1,"prob":"x","routings":[]})", "", false, "", {}},
      // null leaves a field empty; inside the list it is an empty entry.
      {R"({"profile":null,"probe":null,"routing":null})", "", false, "", {}},
      {R"({"routing":{"mode":null,"directIPv4":null}})", "", false, "", {}},
      {R"({"routing":{"directIPv4":["a",null,"b"]}})", "", false, "", {"a", "", "b"}},
      {R"({"routing":{"directIPv4":[]}})", "", false, "", {}},
      // A later member of the same name overrides the earlier one.
      {R"({"profile":"a","Profile":"b"})", "b", false, "", {}},
      {R"({"probe":true,"probe":false})", "", false, "", {}},
      {R"({"profile":"a","profile":null})", "", false, "", {}},
      {R"({"routing":{"mode":"ru"},"routing":{"directIPv4":["x"]}})", "", false, "", {"x"}},
      {R"({"routing":{"directIPv4":["a"],"directIPv4":["b","c"]}})", "", false, "", {"b", "c"}},
  };
  for (const auto& c : cases) expectDecodes(c);
}

// The kill switch's two members: booleans, false when absent or null, matched
// without regard to case like the others, inside "routing" no member of theirs.
TEST(Request, KillSwitchMembers) {
  struct Switches {
    std::string line;
    bool killSwitch;
    bool allowLan;
  };
  const Switches cases[] = {
      {R"({"profile":"p"})", false, false},
      {R"({"killSwitch":true})", true, false},
      {R"({"killSwitch":true,"allowLan":true})", true, true},
      {R"({"KILLSWITCH":true,"allowlan":true})", true, true},
      {R"({"killSwitch":null,"allowLan":null})", false, false},
      {R"({"killSwitch":true,"killSwitch":false})", false, false},
      {R"({"allowLan":true})", false, true},
      {R"({"routing":{"killSwitch":true,"allowLan":true}})", false, false},
      {R"({"kill_switch":true,"allow-lan":true})", false, false},
  };
  for (const auto& c : cases) {
    const auto r = decodeRequest(c.line);
    ASSERT_FALSE(r.error) << c.line;
    EXPECT_EQ(r.value.KillSwitch, c.killSwitch) << c.line;
    EXPECT_EQ(r.value.AllowLan, c.allowLan) << c.line;
  }
  for (const std::string line : {R"({"killSwitch":"true"})", R"({"killSwitch":1})", R"({"allowLan":[]})",
                                 R"({"allowLan":{}})", R"({"killSwitch":"yes","profile":"p"})"}) {
    EXPECT_EQ(decodeRequest(line).error.text, "REQUEST") << line;
  }
}

TEST(Request, Refused) {
  const std::string refused[] = {
      "",
      "\n",
      "  \r\n",
      // wrong member types
      R"({"probe":"true"})",
      R"({"probe":1})",
      R"({"profile":1})",
      R"({"profile":true})",
      R"({"profile":{}})",
      R"({"profile":["x"]})",
      R"({"routing":[]})",
      R"({"routing":"ru"})",
      R"({"routing":{"mode":1}})",
      R"({"routing":{"mode":["ru"]}})",
      R"({"routing":{"directIPv4":"10.0.0.0/8"}})",
      R"({"routing":{"directIPv4":[1]}})",
      R"({"routing":{"directIPv4":[true]}})",
      R"({"routing":{"directIPv4":[["a"]]}})",
      R"({"routing":{"directIPv4":[{}]}})",
      R"({"probe":true,"probe":"x"})",
      // top level
      "[]",
      "\"x\"",
      "1",
      "true",
      // not exactly one value
      "{}{}",
      "{} {}\n",
      "{}\n{}\n",
      "{}x",
      "null null",
      "{\"profile\":\"x\"}\r\n\r\nx",
      // malformed
      "{",
      R"({"profile":"x",})",
      "{'profile':'x'}",
      "/* c */{}",
      "{} // c",
      "\xEF\xBB\xBF{}",
      "{\"profile\":\"a\nb\"}",
      "{\"profile\":\"\\x41\"}",
      // invalid UTF-8, also where the value would be ignored
      "{\"profile\":\"\xff\"}",
      "{\"x\":\"\xc3\"}",
      std::string("{\"profile\":\"a\0\"}", 17),
      // a NUL byte behind the value, before the newline
      std::string("{\"probe\":true}") + '\0' + "{\"x\"\n",
      std::string("{}") + '\0' + "\n",
      std::string("null") + '\0',
  };
  for (const auto& line : refused) {
    const auto r = decodeRequest(line);
    EXPECT_EQ(r.error.text, "REQUEST") << line;
  }
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, c < 0x20 || c >= 0x7f ? "\\x%02X" : "%c", c);
    out += hex;
  }
  return out;
}

// Strings are checked and decoded by our own code, the JSON library's taking
// the place of the expected value: each content below, as the profile and as
// an ignored member's name, is refused where the library refuses it, and
// otherwise decoded to the same text.
TEST(Request, StringsAreTakenAsTheJsonLibraryTakesThem) {
  const std::string contents[] = {
      "", "plain text", R"(\" \\ \/ \b \f \n \r \t)", R"(\u0000)", R"(\u0041\u00e9\u20AC\uFFFF)",
      R"(\uD83D\uDE00)", R"(\ud83d\ude00\ud800\udc00\udbff\udfff)", "\x7F", "\\\\",
      // escapes the library refuses
      R"(\x41)", R"(\')", R"(\u12)", R"(\u12G4)", R"(\U0041)", "\\", R"(\ud83d)", R"(\ud83dx)",
      R"(\ud83d\u0041)", R"(\ud83d\n)", R"(\ud83d\ud83d)", R"(\ude00)", R"(\ude00\ud83d)", R"(\ud83d\ude0)",
      // UTF-8 at the edges of each range, and beyond them
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF",
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xC3", "\xC3(", "\xE2\x82",
      "\xE2\x82(", "\xF0\x9F\x98", "\xF0\x9F\x98(",
      // raw control bytes
      "\x01", "\t", "\x1F", "a\nb",
  };
  for (const std::string& content : contents) {
    const std::string asProfile = "{\"profile\":\"" + content + "\"}\n";
    const auto expected = nlohmann::json::parse(asProfile, nullptr, false);
    const auto r = decodeRequest(asProfile);
    if (expected.is_discarded()) {
      EXPECT_EQ(r.error.text, "REQUEST") << printable(content);
    } else {
      ASSERT_FALSE(r.error) << printable(content);
      EXPECT_EQ(r.value.Profile, expected.at("profile").get<std::string>()) << printable(content);
    }
    const std::string asName = "{\"" + content + "\":1}\n";
    EXPECT_EQ(static_cast<bool>(decodeRequest(asName).error), !nlohmann::json::accept(asName)) << printable(content);
  }
}

TEST(Request, LineLengthBound) {
  const auto lineOf = [](std::size_t size) {
    const std::string head = "{\"profile\":\"";
    const std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  ASSERT_EQ(lineOf(maxRequestLine).size(), 100000u);
  const auto r = decodeRequest(lineOf(maxRequestLine));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.value.Profile.size(), maxRequestLine - 15);
  EXPECT_EQ(decodeRequest(lineOf(maxRequestLine + 1)).error.text, "REQUEST");
}

// Nesting inside an ignored member costs a counter, not a stack frame.
TEST(Request, DeepIgnoredNestingIsSkipped) {
  const std::size_t depth = 49000;
  std::string line = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"profile\":\"p\"}\n";
  const auto r = decodeRequest(line);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.value.Profile, "p");
  line = "{\"x\":" + std::string(depth, '[') + std::string(depth - 1, ']') + "}\n";
  EXPECT_TRUE(decodeRequest(line).error);
}

}  // namespace
}  // namespace varnok
