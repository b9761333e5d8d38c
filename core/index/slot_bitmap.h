#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumra::index {

// A set of u32 slots as one bit per slot, up to the highest slot ever added:
// a membership test is one word read, and the slots outside the set (the
// live ones, for the deletion marks) are walked in ascending order a word at
// a time, so a pass over them costs what they cost plus a read per 64 slots.
// Not synchronised; the index lock guards it like the rest of the index.
class SlotBitmap {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  bool contains(uint32_t slot) const {
    const size_t w = slot / 64;
    return w < words_.size() && (words_[w] >> (slot % 64) & 1) != 0;
  }
  // Adds slot; false when it was there already.
  bool insert(uint32_t slot) {
    const size_t w = slot / 64;
    if (w >= words_.size()) words_.resize(std::max(w + 1, words_.size() + words_.size() / 2), 0);
    const uint64_t bit = uint64_t{1} << (slot % 64);
    if ((words_[w] & bit) != 0) return false;
    words_[w] |= bit;
    ++count_;
    return true;
  }

  // The members, or the slots below a bound that are not members, one at a
  // time in ascending order; next() gives the bound once they run out.
  template <bool kMembers>
  class Cursor {
   public:
    Cursor(const SlotBitmap& set, uint32_t bound) : set_(&set), bound_(bound) { word_ = load(0); }
    uint32_t next() {
      while (word_ == 0) {
        if (++w_ >= words()) return bound_;
        word_ = load(w_);
      }
      const auto slot = static_cast<uint32_t>(w_ * 64 + static_cast<size_t>(__builtin_ctzll(word_)));
      word_ &= word_ - 1;
      return slot;
    }

   private:
    size_t words() const { return (size_t{bound_} + 63) / 64; }
    uint64_t load(size_t w) const {
      if (w >= words()) return 0;
      const uint64_t stored = w < set_->words_.size() ? set_->words_[w] : 0;
      uint64_t word = kMembers ? stored : ~stored;
      const size_t end = size_t{bound_} - w * 64;  // slots of this word below the bound
      if (end < 64) word &= (uint64_t{1} << end) - 1;
      return word;
    }

    const SlotBitmap* set_;
    uint32_t bound_;
    size_t w_ = 0;
    uint64_t word_ = 0;
  };
  // The slots below bound that are not in the set.
  Cursor<false> absent_below(uint32_t bound) const { return {*this, bound}; }
  // Word w of the slots below bound that are not in the set: bit i for slot
  // 64 w + i.
  uint64_t absent_word(size_t w, uint32_t bound) const {
    const size_t first = w * 64;
    if (first >= bound) return 0;
    uint64_t word = w < words_.size() ? ~words_[w] : ~uint64_t{0};
    if (bound - first < 64) word &= (uint64_t{1} << (bound - first)) - 1;
    return word;
  }

  // Range-for over a cursor's slots.
  template <bool kMembers>
  struct Iterator {
    Cursor<kMembers> cursor;
    uint32_t slot;
    uint32_t operator*() const { return slot; }
    Iterator& operator++() {
      slot = cursor.next();
      return *this;
    }
    bool operator!=(const Iterator& o) const { return slot != o.slot; }
  };
  template <bool kMembers>
  struct Range {
    const SlotBitmap* set;
    uint32_t bound;
    Iterator<kMembers> begin() const {
      Cursor<kMembers> c(*set, bound);
      const uint32_t first = c.next();
      return {c, first};
    }
    Iterator<kMembers> end() const { return {Cursor<kMembers>(*set, bound), bound}; }
  };
  // The members, ascending.
  Iterator<true> begin() const { return Range<true>{this, bound()}.begin(); }
  Iterator<true> end() const { return Range<true>{this, bound()}.end(); }
  // The slots below bound that are not members, ascending.
  Range<false> absent(uint32_t bound) const { return {this, bound}; }

  // The same members, whatever room each set has reserved.
  friend bool operator==(const SlotBitmap& a, const SlotBitmap& b) {
    if (a.count_ != b.count_) return false;
    const std::vector<uint64_t>& shorter = a.words_.size() < b.words_.size() ? a.words_ : b.words_;
    const std::vector<uint64_t>& longer = a.words_.size() < b.words_.size() ? b.words_ : a.words_;
    return std::equal(shorter.begin(), shorter.end(), longer.begin()) &&
           std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(shorter.size()), longer.end(),
                       [](uint64_t w) { return w == 0; });
  }

 private:
  // One past the last slot the words can hold, within u32.
  uint32_t bound() const {
    return static_cast<uint32_t>(std::min<size_t>(words_.size() * 64, uint32_t{0xFFFFFFFF}));
  }

  std::vector<uint64_t> words_;
  size_t count_ = 0;
};

}  // namespace lumra::index
