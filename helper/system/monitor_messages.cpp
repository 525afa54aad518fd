/*
 * Turns the monitor's byte stream into RoutingMessage values. feed cuts it into lines and keeps an
 * unfinished one for the next call, line builds the current message from header, names and values,
 * and finish hands it to the handler. A message is complete with its address line, at once for
 * RTM_IFINFO, or when a new header, an empty line or "got message" shows that no addresses will
 * follow.
 */
#include "system/monitor_messages.h"

namespace varnok {
namespace {

bool isTypeName(std::string_view s) {
  if (!s.starts_with("RTM_") || s.size() == 4) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The words of a line, split at spaces.
std::vector<std::string_view> words(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto at = s.find(separator);
    std::string_view word = s.substr(0, at);
    if (!word.empty()) out.push_back(word);
    s.remove_prefix(at == std::string_view::npos ? s.size() : at + 1);
  }
  return out;
}

// "errno N" in a header; 0 where the header has none (an address message).
int headerErrno(std::string_view header) {
  auto at = header.find(", errno ");
  if (at == std::string_view::npos) return 0;
  std::string_view digits = header.substr(at + 8);
  int value = 0;
  std::size_t n = 0;
  // At most six digits are read, so value stays within int: ", errno 17, flags" gives 17.
  for (; n < digits.size() && n < 6 && digits[n] >= '0' && digits[n] <= '9'; ++n) value = value * 10 + (digits[n] - '0');
  return n == 0 ? 0 : value;
}

}  // namespace

std::optional<std::string_view> RoutingMessage::address(std::string_view name) const {
  for (const auto& [key, value] : addresses) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

void MonitorReader::feed(std::string_view bytes, const Handler& onMessage) {
  for (std::size_t newline; (newline = bytes.find('\n')) != std::string_view::npos;) {
    std::string_view piece = bytes.substr(0, newline);
    bytes.remove_prefix(newline + 1);
    // This piece is the tail of a line already being dropped; its newline ends the dropping, and
    // the next line is read normally.
    if (overlong_) {
      overlong_ = false;
      continue;
    }
    if (partial_.empty()) {
      if (piece.size() <= longestLine) line(piece, onMessage);
    } else if (partial_.size() + piece.size() <= longestLine) {
      partial_.append(piece);
      line(partial_, onMessage);
      partial_.clear();
    } else {
      partial_.clear();
    }
  }
  if (overlong_) return;
  // Checked before appending, so partial_ never holds more than longestLine bytes, however long
  // the newline takes to come.
  if (partial_.size() + bytes.size() > longestLine) {
    partial_.clear();
    overlong_ = true;
    return;
  }
  partial_.append(bytes);
}

void MonitorReader::line(std::string_view text, const Handler& onMessage) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.starts_with("RTM_")) {
    finish(onMessage);
    RoutingMessage message;
    auto colon = text.find(':');
    std::string_view type = text.substr(0, colon);
    if (!isTypeName(type)) return;  // not a header route prints
    message.type = std::string(type);
    message.error = headerErrno(text);
    current_ = std::move(message);
    // An interface's status carries no addresses: it is whole with its header.
    if (current_->type == "RTM_IFINFO") finish(onMessage);
    return;
  }
  if (text.empty() || text.starts_with("got message")) {
    finish(onMessage);  // a message whose address line never came ends with its block
    return;
  }
  if (!current_) return;
  if (text.starts_with("sockaddrs:")) {
    auto open = text.find('<');
    auto close = text.find('>');
    // Cleared before the brackets are checked: after a malformed list no names wait, and the
    // message ends without addresses.
    names_.clear();
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
    for (auto name : words(text.substr(open + 1, close - open - 1), ',')) names_.emplace_back(name);
    return;
  }
  if (text.front() == ' ' && !names_.empty()) {
    auto values = words(text, ' ');
    // Names and values pair by position: DST,GATEWAY followed by one value yields only DST, and
    // surplus values are dropped.
    for (std::size_t n = 0; n < names_.size() && n < values.size(); ++n) {
      current_->addresses.emplace_back(names_[n], std::string(values[n]));
    }
    current_->addressesRead = true;
    finish(onMessage);
  }
}

void MonitorReader::finish(const Handler& onMessage) {
  names_.clear();
  if (!current_) return;
  // Moved out and reset before the handler runs, so even one that throws does not get the same
  // message twice.
  RoutingMessage message = std::move(*current_);
  current_.reset();
  onMessage(message);
}

}  // namespace varnok
