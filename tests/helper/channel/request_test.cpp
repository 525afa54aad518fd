#include "channel/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
