/*
 * Feeds whole profile texts to parseProfile and checks either the rewritten config with the values
 * taken out beside it, or the INVALID_PROFILE error. Most tests start from Builder, which holds an
 * accepted profile, change one key through set() and turn the result into text with text(), so a
 * refusal can be pinned on that key. Tests of layout, structure and size edit the finished text
 * instead, because Builder always writes both headers and one line per entry. The tests share only
 * constant strings and tables, so they depend on no order among themselves.
 */
#include "validation/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace varnok {
namespace {

// The three keys differ, so a value that ends up on the wrong line shows in the config comparison.
// Each is 43 base64 characters and one "=", 44 in all; the refused key cases below cut or add a
// character to break that form.
const std::string privKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string pubKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string pskKey = "4+0ZL2cm0m1z/UbB6bBb6lhH1t1zVwHhZm1k0uYTtxY=";

using Line = std::pair<std::string, std::string>;

// A profile of "key = value" lines: the six required keys unless replaced,
// dropped (value "<drop>") or extended by the given lines.
struct Builder {
  // Address and DNS are needed for a valid profile but come back in fields of their own, which is
  // why minimalConfig has no line for them.
  std::vector<Line> iface{{"PrivateKey", privKey}, {"Address", "10.8.0.2/32"}, {"DNS", "1.1.1.1"}};
  std::vector<Line> peer{{"PublicKey", pubKey}, {"Endpoint", "vpn.example.com:51820"}, {"AllowedIPs", "0.0.0.0/0"}};

  // Changes the first line with this key where it stands, so the line order is kept, and appends a
  // line at the end of the section when the key is absent. That second path is how unknown and
  // misplaced keys are tried: set(true, "Jc", "1") puts a Jc line under [Peer]. "<drop>" has its
  // special meaning only for a key that is already there.
  Builder& set(bool inPeer, const std::string& key, const std::string& value) {
    auto& lines = inPeer ? peer : iface;
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (it->first != key) continue;
      // erase() invalidates the iterator, so the loop must be left before it is advanced again.
      if (value == "<drop>") lines.erase(it);
      else it->second = value;
      return *this;
    }
    lines.emplace_back(key, value);
    return *this;
  }

  // Every line ends in a single line feed, the last one too. Other tests count on that: one cuts
  // the last character off, others append a header or a comment that has to begin on a new line.
  std::string text() const {
    std::string out = "[Interface]\n";
    for (const auto& [k, v] : iface) out += k + " = " + v + "\n";
    out += "[Peer]\n";
    for (const auto& [k, v] : peer) out += k + " = " + v + "\n";
    return out;
  }
};

// The config expected for an unchanged Builder, in Builder's line order. It is put together from
// the keys at start-up, and such constants are initialised in the order they are defined, so it
// has to stay below them.
const std::string minimalConfig = "[Interface]\nPrivateKey = " + privKey + "\n[Peer]\nPublicKey = " + pubKey +
                                  "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/0\n";

TEST(Profile, MinimalProfileGivesSixLineConfig) {
  const auto r = parseProfile(Builder{}.text());
  ASSERT_FALSE(r.error) << r.error.text;
  EXPECT_EQ(r.value.config, minimalConfig);
  EXPECT_EQ(r.value.address, "10.8.0.2/32");
  EXPECT_EQ(r.value.address6, "");
  EXPECT_EQ(r.value.dns, "1.1.1.1");
  EXPECT_EQ(r.value.endpoint, "vpn.example.com:51820");
  // The text has no MTU line, so this is the default.
  EXPECT_EQ(r.value.mtu, 1280);
}

// The input mixes CRLF line ends, blank lines, indented headers and comments, and "=" with and
// without blanks around it. Jc comes before PrivateKey and Endpoint before PublicKey, so a parser
// that wrote keys in a fixed order would fail.
TEST(Profile, FullProfileIsNormalisedInProfileOrder) {
  const std::string text =
      "# exported profile\r\n"
      "\r\n"
      "  [Interface]  \r\n"
      "Jc=4\r\n"
      "\t# indented comment\r\n"
      "PrivateKey=" + privKey + "\r\n"
      "Address = fd00::2/128 ,  10.8.0.2/32\r\n"
      "DNS = 1.1.1.1 , 2606:4700:4700::1111\r\n"
      "MTU = +01420\r\n"
      "Jmin = 40\r\nJmax = 70\r\nS1 = 0\r\nS2 = 0\r\nS3 = 12\r\nS4 = 7\r\n"
      "H1 = 1\r\nH2 = 100-200\r\nH3 = 3\r\nH4 = 4\r\n"
      "I1 = <b 0x01>\t<r 16> # kept\r\n"
      "I2 =\r\n"
      "I3 = a=b=c\r\nI4 = x\r\nI5 = y\r\n"
      "[Peer]\r\n"
      "Endpoint = [2001:db8::7]:443\r\n"
      "PresharedKey = " + pskKey + "\r\n"
      "PublicKey = " + pubKey + "\r\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
      "PersistentKeepalive = 025\r\n"
      "\r\n\r\n";
  // Only the layout around a value is normalised, not the value: "025" keeps its zero, I1 keeps
  // its inner tab, and "# kept" stays because "#" opens a comment only at the start of a line. "I3
  // = a=b=c" is split at the first "=". An empty I2 still gets its line, with the blank after "=".
  const std::string config =
      "[Interface]\n"
      "Jc = 4\n"
      "PrivateKey = " + privKey + "\n"
      "Jmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nS3 = 12\nS4 = 7\n"
      "H1 = 1\nH2 = 100-200\nH3 = 3\nH4 = 4\n"
      "I1 = <b 0x01>\t<r 16> # kept\n"
      "I2 = \n"
      "I3 = a=b=c\nI4 = x\nI5 = y\n"
      "[Peer]\n"
      "Endpoint = [2001:db8::7]:443\n"
      "PresharedKey = " + pskKey + "\n"
      "PublicKey = " + pubKey + "\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\n"
      "PersistentKeepalive = 025\n";
  const auto r = parseProfile(text);
  ASSERT_FALSE(r.error) << r.error.text;
  EXPECT_EQ(r.value.config, config);
  // The profile names the IPv6 address first, so the two fields are filled by address family and
  // not by position.
  EXPECT_EQ(r.value.address, "10.8.0.2/32");
  EXPECT_EQ(r.value.address6, "fd00::2/128");
  // The list is handed on as written, with the blank before its comma.
  EXPECT_EQ(r.value.dns, "1.1.1.1 , 2606:4700:4700::1111");
  EXPECT_EQ(r.value.endpoint, "[2001:db8::7]:443");
  // "+01420" comes back as a number, without its sign and leading zero.
  EXPECT_EQ(r.value.mtu, 1420);
}

// Texts that differ only in what the normal form drops give the same config.
TEST(Profile, LayoutLeavesNoTrace) {
  const std::string plain = Builder{}.text();
  std::string crlf;
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string commented;
  // After every original line come an empty line, an indented comment, a line holding just a tab,
  // and a bare "#". The comment contains "=", so it would be read as an unknown key if comments
  // were not recognised first.
  for (char c : plain) commented += c == '\n' ? std::string("\n\n  # note = x\n\t\n#\n") : std::string(1, c);
  const std::string variants[] = {
      plain.substr(0, plain.size() - 1),  // no final line feed
      plain + "\n\n\n",
      crlf,
      commented,
      "# head\n" + plain + "# tail",
  };
  for (const auto& text : variants) {
    const auto r = parseProfile(text);
    ASSERT_FALSE(r.error) << text;
    EXPECT_EQ(r.value.config, minimalConfig) << text;
  }
}

// One line put into an otherwise good profile; ok tells whether the whole profile is then
// accepted.
struct ValueCase {
  // Names the section the line goes into, which lets a known key be tried where it does not
  // belong, such as Address under [Peer].
  bool inPeer;
  std::string key;
  std::string value;
  bool ok;
};

// Limits are tested from both sides: 576 and 9000 pass as MTU, 575 and 9001 do not. The ten digits
// of "1234567890" pass for Jmax while "00000000001" fails for Jmin, so digits are counted, not the
// size of the number. MTU, port and keepalive take a leading "+", the S values do not. A range
// such as "20-10" may run backwards. 18446744073709552896 would wrap to 1280 in 64 bits and look
// like a good MTU, so overflow has to be noticed.
const ValueCase valueCases[] = {
        ValueCase{false, "PrivateKey", privKey.substr(1), false},
        ValueCase{false, "PrivateKey", privKey + " # mine", false},
        ValueCase{false, "PrivateKey", privKey + "=", false},
        ValueCase{false, "MTU", "576", true}, ValueCase{false, "MTU", "9000", true},
        ValueCase{false, "MTU", "575", false}, ValueCase{false, "MTU", "9001", false},
        ValueCase{false, "MTU", "-576", false}, ValueCase{false, "MTU", "", false},
        ValueCase{false, "MTU", "1e3", false}, ValueCase{false, "MTU", "1400 # x", false},
        ValueCase{false, "MTU", "+", false}, ValueCase{false, "MTU", "99999999999999999999", false},
        ValueCase{false, "MTU", "18446744073709552896", false},  // 2^64 + 1280
        ValueCase{false, "Jc", "0", true}, ValueCase{false, "Jmax", "1234567890", true},
        ValueCase{false, "Jmin", "00000000001", false}, ValueCase{false, "S1", "-1", false},
        ValueCase{false, "S2", "+1", false}, ValueCase{false, "S3", "", false}, ValueCase{false, "S4", "1 2", false},
        ValueCase{false, "H1", "1-2", true}, ValueCase{false, "H2", "20-10", true},
        ValueCase{false, "H3", "1234567890-1234567890", true},
        ValueCase{false, "H4", "12345678901-1234567890", false}, ValueCase{false, "H1", "1-", false},
        ValueCase{false, "H1", "-1", false}, ValueCase{false, "H1", "1-2-3", false},
        ValueCase{false, "H1", "", false},
        ValueCase{false, "I1", "", true}, ValueCase{false, "I2", "<b 0xf00d>\t<c><t>", true},
        ValueCase{false, "I3", std::string(4096, 'x'), true}, ValueCase{false, "I4", std::string(4097, 'x'), false},
        ValueCase{false, "I5", "a\rb", false}, ValueCase{false, "I5", "a # b = c", true},
        ValueCase{false, "ListenPort", "51820", false}, ValueCase{false, "FwMark", "1", false},
        ValueCase{false, "privatekey", privKey, false}, ValueCase{false, "PublicKey", pubKey, false},
        ValueCase{false, "Endpoint", "a:1", false}, ValueCase{false, "", "x", false},

        ValueCase{true, "PublicKey", pubKey.substr(0, 43), false},
        ValueCase{true, "PresharedKey", pskKey, true}, ValueCase{true, "PresharedKey", "", false},
        ValueCase{true, "Endpoint", "203.0.113.7:443", true}, ValueCase{true, "Endpoint", "[::1]:443", true},
        ValueCase{true, "Endpoint", "[vpn.example.com]:443", true}, ValueCase{true, "Endpoint", "h:1", true},
        ValueCase{true, "Endpoint", "h:65535", true}, ValueCase{true, "Endpoint", "h:+0443", true},
        ValueCase{true, "Endpoint", "2001:db8::1:443", false}, ValueCase{true, "Endpoint", "h:0", false},
        ValueCase{true, "Endpoint", "h:65536", false}, ValueCase{true, "Endpoint", "h:", false},
        ValueCase{true, "Endpoint", "h", false}, ValueCase{true, "Endpoint", "my_host:443", false},
        ValueCase{true, "Endpoint", ":443", false}, ValueCase{true, "Endpoint", "[]:443", false},
        ValueCase{true, "Endpoint", "[::1]443", false}, ValueCase{true, "Endpoint", "[::1]x:443", false},
        ValueCase{true, "Endpoint", "[[::1]]:443", false}, ValueCase{true, "Endpoint", "a[b]:443", false},
        ValueCase{true, "Endpoint", "[::1:443", false}, ValueCase{true, "Endpoint", "h:-1", false},
        ValueCase{true, "Endpoint", "h:44 3", false}, ValueCase{true, "Endpoint", "h:443 # home", false},
        ValueCase{true, "Endpoint", "fe80::1%en0:443", false},
        ValueCase{true, "AllowedIPs", "0.0.0.0/0,::/0", true}, ValueCase{true, "AllowedIPs", "0.0.0.0/0, ::/0", true},
        ValueCase{true, "AllowedIPs", "::/0, 0.0.0.0/0", false},
        ValueCase{true, "AllowedIPs", "0.0.0.0/0 , ::/0", false},
        ValueCase{true, "AllowedIPs", "0.0.0.0/0,  ::/0", false}, ValueCase{true, "AllowedIPs", "::/0", false},
        ValueCase{true, "AllowedIPs", "10.0.0.0/8", false},
        ValueCase{true, "PersistentKeepalive", "0", true}, ValueCase{true, "PersistentKeepalive", "65535", true},
        ValueCase{true, "PersistentKeepalive", "+25", true},
        ValueCase{true, "PersistentKeepalive", "65536", false}, ValueCase{true, "PersistentKeepalive", "-1", false},
        ValueCase{true, "PrivateKey", privKey, false}, ValueCase{true, "Address", "10.8.0.2/32", false},
        ValueCase{true, "publickey", pubKey, false}, ValueCase{true, "Jc", "1", false},
};

TEST(Profile, ValueRules) {
  for (const auto& c : valueCases) {
    // The value is cut to 80 characters so that the cases with 4096 and more do not flood a
    // failure message.
    SCOPED_TRACE((c.inPeer ? "[Peer] " : "[Interface] ") + c.key + " = \"" + c.value.substr(0, 80) + "\"");
    const auto r = parseProfile(Builder{}.set(c.inPeer, c.key, c.value).text());
    if (!c.ok) {
      EXPECT_EQ(r.error.text, "INVALID_PROFILE");
      continue;
    }
    ASSERT_FALSE(r.error);
    // These three are returned in fields of their own, so for them the test demands that the line
    // is absent from the config.
    const bool copied = c.key != "Address" && c.key != "DNS" && c.key != "MTU";
    // The leading line feed ties the key to the start of a line; it can be relied on because
    // "[Interface]" comes before every key. For "h:+0443" the search is for "\nEndpoint =
    // h:+0443\n", which also proves that the port was not rewritten.
    const std::string line = "\n" + c.key + " = " + c.value + "\n";
    EXPECT_EQ(r.value.config.find(line) != std::string::npos, copied) << r.value.config;
  }
}

TEST(Profile, MtuHoldsTheNumber) {
  // "0001400" must give 1400: leading zeros do not switch to octal, which would give 768.
  const std::pair<std::string, std::int64_t> cases[] = {{"576", 576}, {"+9000", 9000}, {"0001400", 1400}};
  for (const auto& [value, mtu] : cases) {
    const auto r = parseProfile(Builder{}.set(false, "MTU", value).text());
    ASSERT_FALSE(r.error) << value;
    EXPECT_EQ(r.value.mtu, mtu);
  }
}

// An accepted list has exactly one IPv4 address with /32 and at most one IPv6 address with /128,
// in either order.
TEST(Profile, AddressRule) {
  struct Case {
    std::string value;
    bool ok;
    std::string address, address6;
  };
  const Case cases[] = {
      {"10.8.0.2/32", true, "10.8.0.2/32", ""},
      {"10.8.0.2/032", true, "10.8.0.2/032", ""},
      {"fd00::2/128, 10.8.0.2/32", true, "10.8.0.2/32", "fd00::2/128"},
      {"10.8.0.2/32,FD00::0002/128", true, "10.8.0.2/32", "FD00::0002/128"},
      {"10.8.0.2/24", false, "", ""},
      {"fd00::2/128", false, "", ""},
      {"10.8.0.2/32, 10.8.0.3/32", false, "", ""},
      {"10.8.0.2/32, fd00::2/128, fd00::3/128", false, "", ""},
      {"10.8.0.2/32, fd00::2/128, 10.8.0.3/32", false, "", ""},
      {"10.8.0.2/32, fd00::2/128,", false, "", ""},
      {"10.8.0.2/32,", false, "", ""},
      {"", false, "", ""},
      {"10.8.0.2/32, ::ffff:10.8.0.3/128", false, "", ""},
      {"::ffff:10.8.0.2/128, 10.8.0.2/32", false, "", ""},
      {"10.8.0.2/32, fd00::2/64", false, "", ""},
      {"10.8.0.2", false, "", ""},
      {"010.8.0.2/32", false, "", ""},
      {"10.8.0.2/32, fe80::1%en0/128", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = parseProfile(Builder{}.set(false, "Address", c.value).text());
    // Has to be an ASSERT: when the outcome is not the expected one, the fields compared below
    // mean nothing.
    ASSERT_EQ(!r.error, c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(r.value.address, c.address);
    EXPECT_EQ(r.value.address6, c.address6);
  }
}

// "10.0.0.1, 10.0.0.2, ...": every server is set on each service and recorded
// for the undo, so a profile names at most 32.
std::string servers(int count) {
  std::string list;
  for (int n = 1; n <= count; ++n) list += (n > 1 ? ", 10.0.0." : "10.0.0.") + std::to_string(n);
  return list;
}

TEST(Profile, DnsRule) {
  // Blanks may stand on either side of a comma, and the same server may be named twice. A blank
  // alone does not separate two servers, and names, prefixes and zones are refused.
  const std::pair<std::string, bool> cases[] = {
      {"1.1.1.1, 2606:4700:4700::1111", true}, {"1.1.1.1 ,1.0.0.1", true}, {"1.1.1.1, 1.1.1.1", true},
      {"1.1.1.1,", false}, {",1.1.1.1", false}, {"dns.google", false}, {"1.1.1.1/32", false}, {"", false},
      {"fe80::1%en0", false}, {"1.1.1.1 1.0.0.1", false}, {servers(32), true}, {servers(33), false}};
  for (const auto& [value, ok] : cases) {
    const auto r = parseProfile(Builder{}.set(false, "DNS", value).text());
    ASSERT_EQ(!r.error, ok) << value;
    if (ok) {
      EXPECT_EQ(r.value.dns, value);
    }
  }
}

TEST(Profile, EveryRequiredKeyIsRequired) {
  const std::pair<bool, std::string> required[] = {{false, "PrivateKey"}, {false, "Address"}, {false, "DNS"},
                                                   {true, "PublicKey"},   {true, "Endpoint"},  {true, "AllowedIPs"}};
  for (const auto& [inPeer, key] : required) {
    // One key is dropped at a time while the other five stay, so the error can come only from the
    // missing one.
    EXPECT_TRUE(parseProfile(Builder{}.set(inPeer, key, "<drop>").text()).error) << key;
  }
}

TEST(Profile, StructureAndCharacters) {
  const std::string good = Builder{}.text();
  const auto at = [&](const std::string& marker) { return good.find(marker); };
  // Works on a copy, so each case holds a single change to the same good text.
  const auto inserted = [&](std::size_t pos, const std::string& what) {
    std::string t = good;
    t.insert(pos, what);
    return t;
  };
  // Text inserted here becomes the last line of the [Interface] section.
  const std::size_t peerAt = at("[Peer]");
  // The character rule covers comments too, which is why several bad bytes stand behind "#". The
  // NUL case passes its length of 3, as a plain literal would end at the NUL. substr(11) skips
  // "[Interface]", which is 11 characters long. A CR belongs to a line end only right before a
  // line feed, so "MTU = 1280\rJc = 1" is one bad line and not two good ones.
  const std::pair<std::string, std::string> refused[] = {
      {"empty", ""},
      {"byte 0x80 in a comment", inserted(0, "# caf\xc3\xa9\n")},
      {"byte 0xff at the end", good + "\xff"},
      {"DEL", inserted(0, "#\x7f\n")},
      {"form feed", inserted(0, "\f\n")},
      {"vertical tab", inserted(0, "#\v\n")},
      {"NUL", inserted(0, std::string("#\0\n", 3))},
      {"second [Peer]", good + "[Peer]\nPersistentKeepalive = 1\n"},
      {"second [Interface]", inserted(peerAt, "[Interface]\n")},
      {"key before [Interface]", "MTU = 1280\n" + good},
      {"[Peer] first", "[Peer]\n" + good},
      {"lower-case header", "[interface]" + good.substr(11)},
      {"blank inside header", "[ Interface ]" + good.substr(11)},
      {"no [Peer]", good.substr(0, peerAt)},
      {"semicolon line", inserted(peerAt, "; note = x\n")},
      {"line without =", inserted(peerAt, "PrivateKey\n")},
      {"nothing before =", inserted(peerAt, "= x\n")},
      {"same key twice, same value", inserted(peerAt, "DNS = 1.1.1.1\n")},
      {"CR inside a key name", inserted(peerAt, "M\rTU = 1280\n")},
      {"CR alone between lines", inserted(peerAt, "MTU = 1280\rJc = 1\n")},
  };
  for (const auto& [what, text] : refused) {
    const auto r = parseProfile(text);
    EXPECT_EQ(r.error.text, "INVALID_PROFILE") << what;
  }
}

TEST(Profile, SizeBound) {
  const std::string good = Builder{}.text();
  // Fills up to exactly size bytes with one comment line, so length is the only thing that can be
  // refused. The size must exceed that of the good text, or the unsigned subtraction wraps around.
  const auto padded = [&](std::size_t size) {
    std::string t = good + "#";
    t += std::string(size - t.size(), 'x');
    return t;
  };
  EXPECT_FALSE(parseProfile(padded(65536)).error);
  EXPECT_EQ(parseProfile(padded(65537)).error.text, "INVALID_PROFILE");
}

}  // namespace
}  // namespace varnok
