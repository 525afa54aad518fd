#include "status.h"

#include <nlohmann/json.hpp>

namespace varnok {

std::string encodeStatus(std::string_view state, std::string_view code) {
  // nlohmann's object keeps its members sorted, which puts "code" first.
  nlohmann::json message = {{"state", state}, {"code", code}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string encodeGreeting(std::string_view token) {
  nlohmann::json greeting = {{"hello", token}};
  return greeting.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace varnok
