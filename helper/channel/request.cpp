#include "channel/request.h"

#include <cassert>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/json_strings.h"
#include "core/secret.h"

namespace varnok {
namespace {

using json = nlohmann::json;

// The request line as the library reads it: every string token emptied to
// "". Whatever the library keeps of a token it stops at, no string's bytes
// are among it.
struct EmptiedStrings {
  using char_type = char;
  std::string_view line;
  const StringToken* next;
  const StringToken* last;
  std::size_t at = 0;

  std::char_traits<char>::int_type get_character() {
    if (next != last && at == next->begin) at = (next++)->end;
    return at == line.size() ? std::char_traits<char>::eof() : std::char_traits<char>::to_int_type(line[at++]);
  }
};

// The text a string token stands for, in place of what `to` held.
template <class Text>
void assignDecoded(Text& to, std::string_view token) {
  to.resize(token.size());
  to.resize(decodeString(token, to.data()));
}

// ASCII-only folding is enough: no member name we look for has a letter
// with a special Unicode case fold.
bool sameName(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    char c = got[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char w = want[i];
    if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
    if (c != w) return false;
  }
  return true;
}

// Checks the schema while the parser walks the emptied line; builds no
// document. The library reports every string token, key or value, in the
// order of `tokens`: each report takes the next one, and only the wanted ones
// are decoded. Wanted values sit at most three levels deep; anything inside an
// ignored member only moves `skipDepth_`, so nesting costs a counter, not
// recursion.
class RequestReader {
 public:
  RequestReader(Request& out, std::string_view line, const std::vector<StringToken>& tokens)
      : out_(out), line_(line), tokens_(tokens) {}

  bool null() {
    if (skipDepth_ > 0) return true;
    switch (expect_) {
      case Slot::top: place_ = Place::done; return true;
      case Slot::profile: out_.Profile.clear(); break;
      case Slot::probe: out_.Probe = false; break;
      case Slot::killSwitch: out_.KillSwitch = false; break;
      case Slot::allowLan: out_.AllowLan = false; break;
      case Slot::routing: out_.Routing = RoutingOptions{}; break;
      case Slot::mode: out_.Routing.Mode.clear(); break;
      case Slot::directIPv4: out_.Routing.DirectIPv4.clear(); break;
      case Slot::element: out_.Routing.DirectIPv4.emplace_back(); return true;
      case Slot::ignored: break;
    }
    return memberDone();
  }

  bool boolean(bool value) {
    if (skipDepth_ > 0) return true;
    switch (expect_) {
      case Slot::probe: out_.Probe = value; return memberDone();
      case Slot::killSwitch: out_.KillSwitch = value; return memberDone();
      case Slot::allowLan: out_.AllowLan = value; return memberDone();
      default: return scalar();
    }
  }

  bool number_integer(json::number_integer_t) { return skipDepth_ > 0 || scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return skipDepth_ > 0 || scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return skipDepth_ > 0 || scalar(); }
  bool binary(json::binary_t&) { return false; }  // JSON text has no binary values

  bool string(json::string_t&) {
    const std::string_view token = nextToken();
    if (skipDepth_ > 0) return true;
    switch (expect_) {
      case Slot::profile: assignDecoded(out_.Profile, token); return memberDone();
      case Slot::mode: assignDecoded(out_.Routing.Mode, token); return memberDone();
      case Slot::element: assignDecoded(out_.Routing.DirectIPv4.emplace_back(), token); return true;
      default: return scalar();
    }
  }

  bool start_object(std::size_t) {
    if (skipDepth_ > 0) return enterSkipped();
    switch (expect_) {
      case Slot::top: place_ = Place::request; return true;
      case Slot::routing:
        out_.Routing = RoutingOptions{};
        place_ = Place::routing;
        return true;
      case Slot::ignored: skipDepth_ = 1; return true;
      default: return false;
    }
  }

  bool start_array(std::size_t) {
    if (skipDepth_ > 0) return enterSkipped();
    switch (expect_) {
      case Slot::directIPv4:
        out_.Routing.DirectIPv4.clear();
        place_ = Place::list;
        expect_ = Slot::element;
        return true;
      case Slot::ignored: skipDepth_ = 1; return true;
      default: return false;
    }
  }

  bool end_object() {
    if (skipDepth_ > 0) return leaveSkipped();
    if (place_ == Place::routing) {
      place_ = Place::request;
      return memberDone();
    }
    place_ = Place::done;
    return true;
  }

  bool end_array() {
    if (skipDepth_ > 0) return leaveSkipped();
    place_ = Place::routing;
    return memberDone();
  }

  bool key(json::string_t&) {
    const std::string_view token = nextToken();
    if (skipDepth_ > 0) return true;
    SecretString name;
    assignDecoded(name, token);
    expect_ = Slot::ignored;
    if (place_ == Place::request) {
      if (sameName(name, "profile")) expect_ = Slot::profile;
      else if (sameName(name, "probe")) expect_ = Slot::probe;
      else if (sameName(name, "routing")) expect_ = Slot::routing;
      else if (sameName(name, "killSwitch")) expect_ = Slot::killSwitch;
      else if (sameName(name, "allowLan")) expect_ = Slot::allowLan;
    } else if (place_ == Place::routing) {
      if (sameName(name, "mode")) expect_ = Slot::mode;
      else if (sameName(name, "directIPv4")) expect_ = Slot::directIPv4;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the parser is: before the value, inside the request object, inside
  // "routing", inside "directIPv4", or after the value.
  enum class Place { top, request, routing, list, done };
  // What the next value fills.
  enum class Slot { top, profile, probe, routing, mode, directIPv4, element, killSwitch, allowLan, ignored };

  std::string_view nextToken() {
    assert(next_ < tokens_.size());  // the library reports only the tokens it was given
    const StringToken& token = tokens_[next_++];
    return line_.substr(token.begin, token.end - token.begin);
  }

  // A scalar of a type the expected member does not take.
  bool scalar() { return expect_ == Slot::ignored ? memberDone() : false; }

  bool memberDone() {
    expect_ = Slot::ignored;  // replaced by the next key
    return true;
  }

  bool enterSkipped() {
    ++skipDepth_;
    return true;
  }

  bool leaveSkipped() {
    --skipDepth_;
    return true;
  }

  Request& out_;
  const std::string_view line_;
  const std::vector<StringToken>& tokens_;
  std::size_t next_ = 0;
  Place place_ = Place::top;
  Slot expect_ = Slot::top;
  std::size_t skipDepth_ = 0;
};

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
  const Result<Request> refused{Request{}, fixedError("REQUEST")};
  if (line.size() > maxRequestLine) return refused;
  // The parser would skip a byte-order mark, which is not JSON white space.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") return refused;
  // The parser takes a NUL byte for the end of its input and would not look at
  // what follows; JSON text holds none anywhere, strings included.
  if (line.find('\0') != std::string_view::npos) return refused;
  // A malformed string refuses the line before the library sees any of it;
  // with every string well-formed, the library refuses the emptied line
  // exactly where it would refuse the whole one.
  const auto tokens = findStringTokens(line);
  if (!tokens) return refused;

  Result<Request> result;
  RequestReader reader(result.value, line, *tokens);
  try {
    EmptiedStrings input{line, tokens->data(), tokens->data() + tokens->size()};
    nlohmann::detail::parser<json, EmptiedStrings> parser(std::move(input));
    if (!parser.sax_parse(&reader, /*strict=*/true)) return refused;
  } catch (const std::exception&) {
    return refused;
  }
  return result;
}

}  // namespace varnok
