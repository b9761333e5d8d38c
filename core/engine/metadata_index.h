#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/filter.h"
#include "core/engine/json_value.h"

namespace lumra::engine {

// A set of slots in one flat open-addressing table (linear probing, a random
// key per table), so a copy is one allocation and a block copy and a probe
// touches one cache line in the common case. Not synchronised; const members
// may run on many threads at once.
class SlotSet {
 public:
  class const_iterator {
   public:
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    uint32_t operator*() const { return *p_; }
    const_iterator& operator++() {
      ++p_;
      skip_empty();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.p_ == b.p_; }

   private:
    friend class SlotSet;
    const_iterator(const uint32_t* p, const uint32_t* end) : p_(p), end_(end) { skip_empty(); }
    void skip_empty() {
      while (p_ != end_ && *p_ == kEmpty) ++p_;
    }
    const uint32_t* p_ = nullptr;
    const uint32_t* end_ = nullptr;
  };

  // An empty set with no storage and a fresh key.
  SlotSet();
  SlotSet(const SlotSet&) = default;
  SlotSet& operator=(const SlotSet&) = default;
  SlotSet(SlotSet&& other) noexcept;
  SlotSet& operator=(SlotSet&& other) noexcept;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(uint32_t slot) const;
  // Adds slot; false when it was already there. Slot 0xFFFFFFFF is an
  // internal failure (it marks empty cells).
  bool insert(uint32_t slot);
  // Removes slot; false when it was not there.
  bool erase(uint32_t slot);
  // Room for n slots in all without a rehash.
  void reserve(size_t n);
  // Adds every slot of slots (repeats and members already there count once),
  // sizing the table once for all of them.
  void insert_all(std::span<const uint32_t> slots);

  // Iteration in table order, which follows no rule.
  const_iterator begin() const { return const_iterator(cells_.data(), cells_.data() + cells_.size()); }
  const_iterator end() const { return const_iterator(cells_.data() + cells_.size(), cells_.data() + cells_.size()); }

  // The slots of the smaller set that the larger one holds.
  static SlotSet intersection(const SlotSet& a, const SlotSet& b);

  // Same members, whatever the layout.
  friend bool operator==(const SlotSet& a, const SlotSet& b);

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  size_t home(uint32_t slot) const;
  void rehash(size_t capacity);
  static size_t capacity_for(size_t n);

  std::vector<uint32_t> cells_;  // empty, or a power of two of cells
  size_t size_ = 0;
  uint64_t key_;
};

// The metadata index's answer: a set of slots that may match, or no answer
// (every live slot must be tested). The caller owns it.
using CandidateSet = std::optional<SlotSet>;

// The metadata index's answer as a search reads it: either one of the index's
// own sets, borrowed, or a set made for the query (a union or an
// intersection). Valid only while the caller holds the metadata-index read
// lock under which it was made. Const members may run on many threads at once.
class CandidateView {
 public:
  // No answer.
  CandidateView() = default;
  static CandidateView borrowed(const SlotSet& stored) {
    CandidateView v;
    v.answer_ = &stored;
    return v;
  }
  static CandidateView owned(SlotSet made) {
    CandidateView v;
    v.answer_ = std::move(made);
    return v;
  }

  // The slots that may match, or null when the index gave no answer.
  const SlotSet* get() const {
    if (const auto* stored = std::get_if<const SlotSet*>(&answer_)) return *stored;
    return std::get_if<SlotSet>(&answer_);
  }
  // The answer as a set of the caller's own: a borrowed set is copied.
  CandidateSet take() &&;

 private:
  std::variant<std::monostate, const SlotSet*, SlotSet> answer_;
};

// Inverted index from each top-level field and each bool, number or string
// value under it to the slots whose metadata holds that value. No empty slot
// set and no empty value map is kept. Not synchronised: the collection's
// metadata-index reader-writer lock guards it.
class MetadataIndex {
 public:
  MetadataIndex();

  // Indexes the scalar top-level fields of slot's metadata (nothing when it
  // is absent or not an object; a NaN, equal to nothing, is left out). Caller
  // holds the write lock.
  void add(uint32_t slot, const std::optional<JsonValue>& metadata);
  // Undoes add for the metadata slot was added with; values or slots that
  // are not there are ignored. Caller holds the write lock.
  void remove(uint32_t slot, const std::optional<JsonValue>& metadata);
  // Replaces the contents with the index of column (slot i at position i),
  // leaving out the slots in deleted; the same index as add over every slot,
  // built at a fraction of the cost. For an index no other thread can reach.
  void rebuild(const std::vector<std::optional<JsonValue>>& column,
               const std::unordered_set<uint32_t>& deleted);
  // The slots that may satisfy filter, as a copy the caller owns, or no
  // answer when the index cannot narrow it. Caller holds the read lock.
  CandidateSet candidates(const Filter& filter) const;
  // The same answer without copying a stored set: for a caller that keeps
  // the read lock for as long as it reads the view.
  CandidateView candidate_view(const Filter& filter) const;

  // Number of fields with at least one indexed value.
  size_t field_count() const { return fields_.size(); }
  // Number of distinct values indexed under field (0 when unknown).
  size_t value_count(std::string_view field) const;

 private:
  struct ValueHash {
    uint64_t key;
    size_t operator()(const JsonValue& v) const;
  };
  struct FieldHash {
    using is_transparent = void;
    uint64_t key;
    size_t operator()(std::string_view s) const;
  };
  struct FieldEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  using ValueMap = std::unordered_map<JsonValue, SlotSet, ValueHash>;
  using FieldMap = std::unordered_map<std::string, ValueMap, FieldHash, FieldEq>;

  static ValueMap new_value_map();
  const ValueMap* find_field(std::string_view field) const;

  FieldMap fields_;
};

}  // namespace lumra::engine
