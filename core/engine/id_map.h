#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/check.h"
#include "core/util/hash.h"

namespace lumra::engine {

// Hash of id texts with a per-table random key; looks up string_view without a copy.
struct IdHash {
  using is_transparent = void;
  uint64_t key = fresh_hash_key();
  size_t operator()(std::string_view s) const {
    Hasher h(key);
    h.write_bytes(s);
    return static_cast<size_t>(h.finish());
  }
};
struct IdEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// External id text -> slot, live ids only: one flat open-addressing table
// (linear probing, backward-shift removal), so building it for a million ids
// costs one cache miss per id rather than a node allocation and a chain walk.
// The subset of std::unordered_map's interface the engine uses; iteration
// follows no rule. Any insertion or removal invalidates iterators. Not
// synchronised: the collection's id-map lock guards it.
class IdMap {
 public:
  using value_type = std::pair<std::string, uint32_t>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = IdMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    reference operator*() const { return map_->cells_[i_].kv; }
    pointer operator->() const { return &map_->cells_[i_].kv; }
    Iter& operator++() {
      ++i_;
      skip_empty();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    operator Iter<true>() const { return Iter<true>(map_, i_); }  // NOLINT: iterator to const_iterator

   private:
    friend class IdMap;
    template <bool>
    friend class Iter;
    using Map = std::conditional_t<Const, const IdMap, IdMap>;
    Iter(Map* map, size_t i) : map_(map), i_(i) {}
    void skip_empty() {
      while (i_ < map_->cells_.size() && map_->cells_[i_].hash == 0) ++i_;
    }
    Map* map_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  IdMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room for n ids without growing.
  void reserve(size_t n) {
    if (n > max_load(cells_.size())) rehash(capacity_for(n));
  }
  void clear() {
    std::vector<Cell>().swap(cells_);
    size_ = 0;
  }

  iterator begin() {
    iterator it(this, 0);
    it.skip_empty();
    return it;
  }
  iterator end() { return iterator(this, cells_.size()); }
  const_iterator begin() const {
    const_iterator it(this, 0);
    it.skip_empty();
    return it;
  }
  const_iterator end() const { return const_iterator(this, cells_.size()); }

  iterator find(std::string_view id) { return iterator(this, locate(id)); }
  const_iterator find(std::string_view id) const { return const_iterator(this, locate(id)); }
  bool contains(std::string_view id) const { return locate(id) != cells_.size(); }
  size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
  uint32_t at(std::string_view id) const {
    const size_t i = locate(id);
    LUMRA_CHECK(i != cells_.size(), "IdMap::at of an absent id");
    return cells_[i].kv.second;
  }

  // Maps id to slot, replacing an existing mapping; true when id was new.
  std::pair<iterator, bool> insert_or_assign(std::string id, uint32_t slot) {
    const uint64_t h = hash_of(id);
    return put(std::move(id), slot, h, true);
  }
  // Maps id to slot unless id is mapped already; true when id was new.
  std::pair<iterator, bool> emplace(std::string id, uint32_t slot) {
    const uint64_t h = hash_of(id);
    return put(std::move(id), slot, h, false);
  }
  std::pair<iterator, bool> try_emplace(std::string id, uint32_t slot) { return emplace(std::move(id), slot); }

  // For bulk loads: an id's hash, a hint to fetch its home cell ahead of use
  // (after reserve, so no insertion moves the table), and insert_or_assign
  // with the hash already computed.
  uint64_t hash_of(std::string_view id) const { return tag(hash_(id)); }
  void prefetch(uint64_t hash) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[hash & (cells_.size() - 1)]);
  }
  std::pair<iterator, bool> insert_or_assign_hashed(std::string id, uint32_t slot, uint64_t hash) {
    return put(std::move(id), slot, hash, true);
  }

  void erase(const_iterator it) { remove_at(it.i_); }
  size_t erase(std::string_view id) {
    const size_t i = locate(id);
    if (i == cells_.size()) return 0;
    remove_at(i);
    return 1;
  }

 private:
  // The hash beside its entry, so a probe touches one cache line.
  struct Cell {
    uint64_t hash = 0;  // 0 for an empty cell, else the id's hash (never 0)
    value_type kv;
  };

  std::pair<iterator, bool> put(std::string id, uint32_t slot, uint64_t h, bool replace) {
    if (size_ + 1 > max_load(cells_.size())) rehash(capacity_for(size_ + 1));
    const size_t mask = cells_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Cell& c = cells_[i];
      if (c.hash == 0) {
        c.hash = h;
        c.kv = value_type(std::move(id), slot);
        ++size_;
        return {iterator(this, i), true};
      }
      if (c.hash == h && c.kv.first == id) {
        if (replace) c.kv.second = slot;
        return {iterator(this, i), false};
      }
    }
  }

  // A stored hash is never 0, which marks an empty cell.
  static uint64_t tag(uint64_t h) { return h == 0 ? 1 : h; }
  static size_t max_load(size_t capacity) { return capacity / 4 * 3; }
  static size_t capacity_for(size_t n) {
    size_t c = 16;
    while (max_load(c) < n) c *= 2;
    return c;
  }

  size_t locate(std::string_view id) const {
    if (size_ == 0) return cells_.size();
    const uint64_t h = hash_of(id);
    const size_t mask = cells_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Cell& c = cells_[i];
      if (c.hash == 0) return cells_.size();
      if (c.hash == h && c.kv.first == id) return i;
    }
  }

  // Empties cell i and moves later cells of its probe run back, so every id
  // stays reachable from its home cell without tombstones.
  void remove_at(size_t i) {
    LUMRA_CHECK(i < cells_.size() && cells_[i].hash != 0, "IdMap::erase of an empty cell");
    const size_t mask = cells_.size() - 1;
    for (size_t j = (i + 1) & mask; cells_[j].hash != 0; j = (j + 1) & mask) {
      const size_t home = cells_[j].hash & mask;
      // Cell j may move to i when i lies on its probe path, from home to j.
      if (((j - home) & mask) >= ((j - i) & mask)) {
        cells_[i] = std::move(cells_[j]);
        i = j;
      }
    }
    cells_[i] = Cell();
    --size_;
  }

  void rehash(size_t capacity) {
    std::vector<Cell> old(capacity);
    old.swap(cells_);
    const size_t mask = capacity - 1;
    for (Cell& c : old) {
      if (c.hash == 0) continue;
      size_t i = c.hash & mask;
      while (cells_[i].hash != 0) i = (i + 1) & mask;
      cells_[i] = std::move(c);
    }
  }

  IdHash hash_;
  std::vector<Cell> cells_;  // empty, or a power of two of cells
  size_t size_ = 0;
};

}  // namespace lumra::engine
