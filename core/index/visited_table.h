#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumra::index {

// Visited marks for one layer search at a time: one epoch tag per slot, so a
// new search bumps the epoch instead of clearing the table. One per thread
// (for_this_thread); never shared.
class VisitedTable {
 public:
  // Never inlined, so that a walk holds the table's address instead of
  // finding the thread_local again (a call in a shared library) at each mark.
  [[gnu::noinline]] static VisitedTable& for_this_thread() {
    thread_local VisitedTable table;
    return table;
  }

  // Starts a search over slots 0 .. node_count-1 with every mark clear.
  void begin(size_t node_count) {
    if (tags_.size() < node_count) tags_.resize(node_count, 0);
    if (++epoch_ == 0) {  // the tags may hold every non-zero value: start over
      std::fill(tags_.begin(), tags_.end(), uint16_t{0});
      epoch_ = 1;
    }
  }

  // Marks slot (below the node count given to begin); returns whether it was
  // marked already in this search.
  bool test_and_mark(uint32_t slot) {
    uint16_t& tag = tags_[slot];
    if (tag == epoch_) return true;
    tag = epoch_;
    return false;
  }

  void prefetch(uint32_t slot) const { __builtin_prefetch(tags_.data() + slot); }

 private:
  std::vector<uint16_t> tags_;
  uint16_t epoch_ = 0;
};

}  // namespace lumra::index
