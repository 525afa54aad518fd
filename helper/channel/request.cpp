#include "channel/request.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/secret.h"

// The parser copies every byte of the token it scans into a list of its own
// (for error messages) that no allocator of ours reaches. Fed with bytes of
// this type, that list's blocks are wiped too: the profile's key never stays
// behind in freed memory.
namespace varnok {
enum class SecretByte : unsigned char {};
}  // namespace varnok

template <>
struct std::char_traits<varnok::SecretByte> {
  using char_type = varnok::SecretByte;
  using int_type = int;
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
  static constexpr char_type to_char_type(int_type i) noexcept { return static_cast<char_type>(i); }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
};

template <>
class std::allocator<varnok::SecretByte> : public varnok::WipingAllocator<varnok::SecretByte> {
 public:
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;
  allocator() = default;
  template <class U>
  constexpr allocator(const allocator<U>&) noexcept {}
};

namespace varnok {

namespace {

// Every text the parser builds (its token buffer, the values it hands over)
// is a SecretString.
using json = nlohmann::basic_json<std::map, std::vector, SecretString>;

// The request line as the parser reads it.
struct LineInput {
  using char_type = SecretByte;
  const unsigned char* at;
  const unsigned char* end;
  std::char_traits<SecretByte>::int_type get_character() {
    return at == end ? std::char_traits<SecretByte>::eof() : *at++;
  }
};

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

// Checks the schema while the parser walks the line; builds no document.
// Wanted values sit at most three levels deep; anything inside an ignored
// member only moves `skipDepth_`, so nesting costs a counter, not recursion.
class RequestReader {
 public:
  explicit RequestReader(Request& out) : out_(out) {}

  bool null() {
    if (skipDepth_ > 0) return true;
    switch (expect_) {
      case Slot::top: place_ = Place::done; return true;
      case Slot::profile: out_.Profile.clear(); break;
      case Slot::probe: out_.Probe = false; break;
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
    if (expect_ == Slot::probe) {
      out_.Probe = value;
      return memberDone();
    }
    return scalar();
  }

  bool number_integer(json::number_integer_t) { return skipDepth_ > 0 || scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return skipDepth_ > 0 || scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return skipDepth_ > 0 || scalar(); }
  bool binary(json::binary_t&) { return false; }  // JSON text has no binary values

  bool string(json::string_t& value) {
    if (skipDepth_ > 0) return true;
    switch (expect_) {
      case Slot::profile: out_.Profile = std::move(value); return memberDone();
      case Slot::mode: out_.Routing.Mode.assign(value.data(), value.size()); return memberDone();
      case Slot::element: out_.Routing.DirectIPv4.emplace_back(value.data(), value.size()); return true;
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

  bool key(json::string_t& name) {
    if (skipDepth_ > 0) return true;
    expect_ = Slot::ignored;
    if (place_ == Place::request) {
      if (sameName(name, "profile")) expect_ = Slot::profile;
      else if (sameName(name, "probe")) expect_ = Slot::probe;
      else if (sameName(name, "routing")) expect_ = Slot::routing;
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
  enum class Slot { top, profile, probe, routing, mode, directIPv4, element, ignored };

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

  Result<Request> result;
  RequestReader reader(result.value);
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  try {
    nlohmann::detail::parser<json, LineInput> parser(LineInput{bytes, bytes + line.size()});
    if (!parser.sax_parse(&reader, /*strict=*/true)) return refused;
  } catch (const std::exception&) {
    return refused;
  }
  return result;
}

}  // namespace varnok
