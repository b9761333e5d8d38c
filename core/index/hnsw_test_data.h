#pragma once

// Data and reference answers shared by the index tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/index/hnsw_index.h"

namespace lumra::index::test_data {

// Each metric once, and the name of a test instantiated for it.
inline const auto kEveryMetric = ::testing::Values(Metric::Cosine, Metric::Euclidean, Metric::DotProduct);
inline std::string metric_test_name(const ::testing::TestParamInfo<Metric>& info) {
  switch (info.param) {
    case Metric::Cosine: return "Cosine";
    case Metric::Euclidean: return "Euclidean";
    default: return "DotProduct";
  }
}

// n vectors of dim floats near a random `rank`-dimensional subspace, so that
// neighbours are meaningful even at thousands of dimensions.
inline std::vector<std::vector<float>> low_rank_vectors(size_t n, size_t dim, uint32_t seed, size_t rank = 6) {
  const size_t kRank = rank;
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> basis(kRank * dim);
  for (float& x : basis) x = normal(gen);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    std::vector<float> latent(kRank);
    for (float& x : latent) x = normal(gen);
    for (size_t j = 0; j < dim; ++j) {
      float sum = 0.05f * normal(gen);
      for (size_t r = 0; r < kRank; ++r) sum += latent[r] * basis[r * dim + j];
      v[j] = sum;
    }
  }
  return out;
}

// rows as one contiguous block, the form insert_batch takes.
inline std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
  std::vector<float> out;
  for (const std::vector<float>& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// n rows of low_rank_vectors as one block.
inline std::vector<float> low_rank_block(size_t n, size_t dim, uint32_t seed, size_t rank = 6) {
  return flatten(low_rank_vectors(n, dim, seed, rank));
}

// Adds the rows of block one by one on this thread, with levels drawn from
// seed: the same graph on every run, whatever else the machine is doing.
inline void add_in_order(HnswIndex& index, std::span<const float> block, uint64_t seed) {
  detail::seed_levels_on_this_thread(seed);
  for (size_t i = 0; i + index.dim() <= block.size(); i += index.dim()) index.add(block.subspan(i, index.dim()));
}

// A copy of slot's list on layer.
inline std::vector<uint32_t> list_of(const HnswIndex& index, uint32_t slot, size_t layer) {
  const std::span<const uint32_t> list = index.neighbors(slot, layer);
  return {list.begin(), list.end()};
}

// Which slots a walk over the lists of one layer from the entry point reaches.
inline std::vector<bool> reached_on(const HnswIndex& index, size_t layer) {
  std::vector<bool> seen(index.node_count(), false);
  if (index.node_count() == 0) return seen;
  std::vector<uint32_t> todo{index.entry_point()};
  seen[index.entry_point()] = true;
  while (!todo.empty()) {
    const uint32_t s = todo.back();
    todo.pop_back();
    if (layer > index.level(s)) continue;
    for (uint32_t t : index.neighbors(s, layer)) {
      if (!seen[t]) {
        seen[t] = true;
        todo.push_back(t);
      }
    }
  }
  return seen;
}

// Slots reachable from the entry point over the lists of one layer.
inline size_t reachable_on(const HnswIndex& index, size_t layer) {
  const std::vector<bool> seen = reached_on(index, layer);
  return static_cast<size_t>(std::count(seen.begin(), seen.end(), true));
}

// Level-0 nodes no search can return whatever ef: not the entry point and
// named by no other node's layer-0 list.
inline size_t unnamed_on_layer0(const HnswIndex& index) {
  const size_t n = index.node_count();
  std::vector<bool> named(n, false);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : index.neighbors(s, 0)) {
      if (t != s) named[t] = true;
    }
  }
  size_t count = 0;
  for (uint32_t s = 0; s < n; ++s) count += !named[s] && s != index.entry_point() ? 1 : 0;
  return count;
}

// The k nearest live slots by `distance`, ascending, ties by slot.
inline std::vector<uint32_t> true_neighbours(const HnswIndex& index, std::span<const float> q, size_t k) {
  std::vector<Candidate> all;
  for (uint32_t s = 0; s < index.node_count(); ++s) {
    if (!index.is_deleted(s)) all.push_back({s, distance(q, index.get_vector(s), index.metric())});
  }
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return distance_less(a.distance, b.distance) || (!distance_less(b.distance, a.distance) && a.slot < b.slot);
  });
  std::vector<uint32_t> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].slot);
  return out;
}

// The slots of candidates, in order.
inline std::vector<uint32_t> slots_of(const std::vector<Candidate>& v) {
  std::vector<uint32_t> out;
  for (const Candidate& c : v) out.push_back(c.slot);
  return out;
}

// Fraction of `truth` found among the slots of `got`.
inline double recall(const std::vector<Candidate>& got, const std::vector<uint32_t>& truth) {
  if (truth.empty()) return 1.0;
  size_t hits = 0;
  for (uint32_t t : truth) {
    hits += std::any_of(got.begin(), got.end(), [t](const Candidate& c) { return c.slot == t; }) ? 1 : 0;
  }
  return static_cast<double>(hits) / static_cast<double>(truth.size());
}

// An index over `rows` whose node s has the lists lists[s][0..level], put
// together the way the loader does, for tests that need an exact graph.
inline HnswIndex assemble_graph(Metric metric, const std::vector<std::vector<float>>& rows,
                                const std::vector<std::vector<std::vector<uint32_t>>>& lists, uint32_t entry,
                                size_t max_level, size_t m = 2, size_t ef_construction = 10) {
  HnswIndex::Parts parts;
  parts.dim = rows.at(0).size();
  parts.metric = metric;
  parts.m = m;
  parts.ef_construction = ef_construction;
  parts.entry_point = entry;
  parts.max_level = max_level;
  for (size_t s = 0; s < rows.size(); ++s) {
    parts.store.owned().insert(parts.store.owned().end(), rows[s].begin(), rows[s].end());
    parts.norms.push_back(vector_norm(rows[s]));
    parts.levels.push_back(static_cast<uint32_t>(lists.at(s).size() - 1));
    for (const std::vector<uint32_t>& layer : lists.at(s)) {
      parts.list_sizes.push_back(static_cast<uint32_t>(layer.size()));
      parts.list_slots.insert(parts.list_slots.end(), layer.begin(), layer.end());
    }
  }
  return HnswIndex::assemble(std::move(parts));
}

// An independent index with the same rows, lists, levels, entry point and
// deleted slots as index, put together the way the loader does: a save and a
// reopen. With `deleted`, those slots are deleted too, as in a file whose
// deletions left the lists as they were.
inline HnswIndex copy_of(const HnswIndex& index, std::span<const uint32_t> deleted = {}) {
  HnswIndex::Parts parts;
  parts.dim = index.dim();
  parts.metric = index.metric();
  parts.m = index.m();
  parts.ef_construction = index.ef_construction();
  parts.entry_point = index.entry_point();
  parts.max_level = index.max_level();
  const std::span<const float> floats = index.vector_store().floats();
  parts.store.owned().assign(floats.begin(), floats.end());
  parts.norms = index.norms();
  for (const uint32_t s : index.deleted()) parts.deleted.push_back(s);
  parts.deleted.insert(parts.deleted.end(), deleted.begin(), deleted.end());
  for (uint32_t s = 0; s < index.node_count(); ++s) {
    parts.levels.push_back(static_cast<uint32_t>(index.level(s)));
    for (size_t layer = 0; layer <= index.level(s); ++layer) {
      const std::span<const uint32_t> list = index.neighbors(s, layer);
      parts.list_sizes.push_back(static_cast<uint32_t>(list.size()));
      parts.list_slots.insert(parts.list_slots.end(), list.begin(), list.end());
    }
  }
  return HnswIndex::assemble(std::move(parts));
}

inline bool ascending(const std::vector<Candidate>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (distance_less(v[i].distance, v[i - 1].distance)) return false;
  }
  return true;
}

}  // namespace lumra::index::test_data
