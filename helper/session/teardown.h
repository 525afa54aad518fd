// The session's undo actions: registered as each acquisition succeeds, run
// last-registered first when the owner goes away, on every way out.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace varnok {

class Teardown {
 public:
  Teardown() = default;
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;
  ~Teardown() { runAll(); }

  void add(std::function<void()> undo) { actions_.push_back(std::move(undo)); }

  // Each action runs whatever the previous ones did, even one that threw (an
  // allocation failure, say); actions report nothing.
  void runAll() noexcept {
    while (!actions_.empty()) {
      auto undo = std::move(actions_.back());
      actions_.pop_back();
      try {
        undo();
      } catch (...) {
      }
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace varnok
