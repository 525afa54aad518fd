// Counts how often the printer frees each block of the tree a test built.
// free is wrapped at link time (-Wl,--wrap=free, where the linker has it);
// watched blocks are released only when the watch ends, so their addresses
// cannot be handed out again meanwhile and every count is exact. A block the
// printer has freed is poisoned under ASan (scribbled over otherwise) until
// then, so a use after its free still shows.
#pragma once

#include <vector>

namespace free_tracker {

// Whether this program's link wraps free; without it nothing is counted and
// LeakSanitizer is the only guard.
bool available();

// Starts counting the frees of the blocks device_tree handed out.
void watch_tree_blocks();

// Ends the watch and releases the blocks. Returns the number of frees of each
// block, in the order device_tree handed them out.
std::vector<int> finish();

}  // namespace free_tracker
