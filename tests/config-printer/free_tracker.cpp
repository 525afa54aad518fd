#include "free_tracker.h"

#include <cstddef>

#include "device_tree.h"

#ifdef CONFIG_PRINTER_WRAPS_FREE

#include <malloc.h>

#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONFIG_PRINTER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CONFIG_PRINTER_ASAN 1
#endif
#ifdef CONFIG_PRINTER_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" void __real_free(void *block);
extern "C" void __wrap_free(void *block);

namespace {
constexpr size_t max_watched = 1024;
void *watched[max_watched];
int frees[max_watched];
size_t watched_count;
bool watching;

// A freed block is kept, but any later use of it must still show: under
// ASan it is poisoned, otherwise overwritten with a pattern that makes a
// pointer read from it unusable.
void retire(void *block) {
#ifdef CONFIG_PRINTER_ASAN
  ASAN_POISON_MEMORY_REGION(block, malloc_usable_size(block));
#else
  std::memset(block, 0xdb, malloc_usable_size(block));
#endif
}

void release(void *block) {
#ifdef CONFIG_PRINTER_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, malloc_usable_size(block));
#endif
  __real_free(block);
}

}  // namespace

// Runs inside every free of this program: no allocation, no stdio.
extern "C" void __wrap_free(void *block) {
  if (watching && block) {
    for (size_t i = 0; i < watched_count; ++i) {
      if (watched[i] == block) {
        if (++frees[i] == 1) retire(block);
        return;
      }
    }
  }
  __real_free(block);
}

namespace free_tracker {

bool available() { return true; }

void watch_tree_blocks() {
  watched_count = 0;
  for (size_t i = 0; i < tree_block_count() && i < max_watched; ++i) {
    watched[watched_count] = tree_block(i);
    frees[watched_count] = 0;
    ++watched_count;
  }
  watching = true;
}

std::vector<int> finish() {
  watching = false;
  std::vector<int> counts(frees, frees + watched_count);
  // Blocks never freed are released here as well: the test reports them.
  for (size_t i = 0; i < watched_count; ++i) release(watched[i]);
  watched_count = 0;
  return counts;
}

}  // namespace free_tracker

#else

namespace free_tracker {

bool available() { return false; }

void watch_tree_blocks() {}

std::vector<int> finish() { return {}; }

}  // namespace free_tracker

#endif
