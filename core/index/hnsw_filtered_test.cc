#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/hnsw_test_data.h"
#include "core/index/search_probe.h"

namespace lumra::index {
namespace {

using test_data::slots_of;

using Admit = std::function<bool(uint32_t)>;

class HnswFilteredTest : public ::testing::Test {
 protected:
  // Runs search_filtered with `admit`, recording every call.
  static std::vector<Candidate> search_counting(const HnswIndex& index, std::span<const float> q, size_t k, size_t ef,
                                                const Admit& admit, std::map<uint32_t, int>& calls) {
    return index.search_filtered(q, k, ef, [&](uint32_t slot) {
      ++calls[slot];
      return admit(slot);
    });
  }

  static void expect_each_called_once_and_none_deleted(const HnswIndex& index, const std::map<uint32_t, int>& calls) {
    for (const auto& [slot, count] : calls) {
      EXPECT_EQ(count, 1) << "slot " << slot;
      EXPECT_FALSE(index.is_deleted(slot)) << "slot " << slot;
    }
  }
};

TEST_F(HnswFilteredTest, ExactBranchScoresEveryAdmittedLiveSlot) {
  const auto rows = test_data::low_rank_vectors(40, 6, 31);
  HnswIndex index(6, Metric::Euclidean, 4, 20);
  index.insert_batch(test_data::flatten(rows));
  index.mark_deleted(3);
  index.mark_deleted(8);
  const std::vector<float>& q = rows[8];  // its own row is deleted
  struct Case {
    const char* name;
    Admit admit;
    size_t k;
  };
  const std::vector<Case> cases = {
      {"nothing", [](uint32_t) { return false; }, 5},
      {"one slot", [](uint32_t s) { return s == 17; }, 5},
      {"every slot", [](uint32_t) { return true; }, 5},
      {"every slot, k above the count", [](uint32_t) { return true; }, 1000},
      {"odd slots", [](uint32_t s) { return s % 2 == 1; }, 4},
      {"k zero", [](uint32_t) { return true; }, 0},
      {"huge k", [](uint32_t) { return true; }, std::numeric_limits<size_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint32_t, int> calls;
    uint64_t before = detail::exact_scans_on_this_thread();
    const std::vector<Candidate> got = search_counting(index, q, c.k, 10, c.admit, calls);
    EXPECT_EQ(detail::exact_scans_on_this_thread(), before + 1);
    expect_each_called_once_and_none_deleted(index, calls);
    EXPECT_EQ(calls.size(), 38u);  // every live slot, once

    std::vector<Candidate> want;
    for (uint32_t s = 0; s < 40; ++s) {
      if (!index.is_deleted(s) && c.admit(s)) want.push_back({s, distance(q, index.get_vector(s), Metric::Euclidean)});
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    if (want.size() > c.k) want.resize(c.k);
    ASSERT_EQ(slots_of(got), slots_of(want));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].distance, want[i].distance);
  }
}

TEST_F(HnswFilteredTest, ExactBranchUsesThePairwiseDistanceAndKeepsSlotOrderOnTies) {
  // Two zero vectors are at cosine distance 0 by the kernel, where the
  // unfiltered scan's norm rule gives 1.0; slots 1 and 3 tie.
  HnswIndex index(2, Metric::Cosine, 16, 200);
  index.insert_batch(test_data::flatten({{0, 0}, {1, 0}, {0, 0}, {0, 3}}));
  const std::vector<float> zero{0, 0};
  const std::vector<Candidate> got = index.search_filtered(zero, 10, 10, [](uint32_t) { return true; });
  ASSERT_EQ(slots_of(got), (std::vector<uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(got[0].distance, 0.0f);
  EXPECT_EQ(got[2].distance, 1.0f);
  for (const Candidate& c : index.search(zero, 10, 10)) EXPECT_EQ(c.distance, 1.0f);
}

TEST_F(HnswFilteredTest, EmptyAndAllDeletedIndexesNeverCallTheTest) {
  const std::vector<float> q{1, 2};
  std::map<uint32_t, int> calls;
  const Admit all = [](uint32_t) { return true; };

  HnswIndex empty(2, Metric::Euclidean, 16, 200);
  uint64_t before = detail::exact_scans_on_this_thread();
  EXPECT_TRUE(search_counting(empty, q, 3, 10, all, calls).empty());
  EXPECT_EQ(detail::exact_scans_on_this_thread(), before);

  HnswIndex gone(2, Metric::Euclidean, 16, 200);
  gone.insert_batch(test_data::flatten({{1, 1}, {2, 2}}));
  gone.mark_deleted(0);
  gone.mark_deleted(1);
  EXPECT_TRUE(search_counting(gone, q, 3, 10, all, calls).empty());
  EXPECT_EQ(detail::exact_scans_on_this_thread(), before + 1);
  EXPECT_TRUE(calls.empty());
}

// The graph branch against an oracle built from the public layer searches:
// 2,100 rows of 5,000 dims with 100 deleted, so live * dim = 10,000,000.
TEST_F(HnswFilteredTest, GraphBranchFiltersTheOutputOfAWidenedBeam) {
  constexpr size_t kDim = 5000, kRows = 2100;
  HnswIndex index(kDim, Metric::Cosine, 8, 40);
  index.insert_batch(test_data::low_rank_block(kRows, kDim, 41, 12));
  for (uint32_t s = 5; s < kRows; s += 21) index.mark_deleted(s);
  ASSERT_EQ(index.live_count() * kDim, kExactScanThreshold);
  const auto queries = test_data::low_rank_vectors(2, kDim, 42, 12);

  for (const bool sq8 : {false, true}) {
    if (sq8) index.enable_quantization();
    for (const auto& q : queries) {
      // The beam the search walks, and its live entries in order.
      const auto live_beam = [&](size_t ef) {
        uint32_t ep = index.entry_point();
        for (size_t layer = index.max_level(); layer > 0; --layer) {
          ep = sq8 ? index.greedy_search_layer_sq8(q, ep, layer) : index.greedy_search_layer(q, ep, layer);
        }
        std::vector<Candidate> out;
        for (const Candidate& c : sq8 ? index.search_layer0_sq8(q, ep, ef) : index.search_layer(q, ep, ef, 0)) {
          if (!index.is_deleted(c.slot)) out.push_back(c);
        }
        return out;
      };
      const std::vector<Candidate> beam200 = live_beam(200);
      std::set<uint32_t> in_beam;
      for (const Candidate& c : beam200) in_beam.insert(c.slot);
      std::set<uint32_t> first_five;
      for (size_t i = 0; i < 5; ++i) first_five.insert(beam200[i].slot);

      struct Case {
        const char* name;
        size_t k, ef_search, beam;
        Admit admit;
      };
      const std::vector<Case> cases = {
          {"every slot, ef wins", 10, 200, 200, [](uint32_t) { return true; }},
          {"every slot, 4k wins", 100, 200, 400, [](uint32_t) { return true; }},
          {"k zero still walks", 0, 50, 50, [](uint32_t) { return true; }},
          {"nothing", 10, 200, 200, [](uint32_t) { return false; }},
          {"one slot", 10, 200, 200, [&](uint32_t s) { return s == beam200[7].slot; }},
          {"odd slots", 10, 200, 200, [](uint32_t s) { return s % 2 == 1; }},
          // Only beam entries are tested: five pass although many more would.
          {"five in the beam", 10, 200, 200,
           [&](uint32_t s) { return first_five.contains(s) || !in_beam.contains(s); }},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (sq8 ? ", SQ8" : ", full precision"));
        std::map<uint32_t, int> calls;
        const uint64_t before = detail::exact_scans_on_this_thread();
        const std::vector<Candidate> got = search_counting(index, q, c.k, c.ef_search, c.admit, calls);
        EXPECT_EQ(detail::exact_scans_on_this_thread(), before);
        expect_each_called_once_and_none_deleted(index, calls);

        const std::vector<Candidate> beam = live_beam(c.beam);
        std::set<uint32_t> want_calls;
        std::vector<Candidate> want;
        for (const Candidate& b : beam) {
          want_calls.insert(b.slot);
          if (!c.admit(b.slot)) continue;
          want.push_back({b.slot, sq8 ? distance(q, index.get_vector(b.slot), index.metric()) : b.distance});
        }
        std::stable_sort(want.begin(), want.end(),
                         [](const Candidate& a, const Candidate& b) { return distance_less(a.distance, b.distance); });
        if (want.size() > c.k) want.resize(c.k);

        std::set<uint32_t> called;
        for (const auto& [slot, count] : calls) called.insert(slot);
        EXPECT_EQ(called, want_calls);
        ASSERT_EQ(slots_of(got), slots_of(want));
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].distance, want[i].distance);
      }
    }
  }
  // 4k saturates instead of wrapping round to a beam of 4.
  const size_t wraps_to_four = (size_t{1} << 62) + 1;
  const std::vector<Candidate> all = index.search_filtered(queries[0], wraps_to_four, 0, [](uint32_t) { return true; });
  EXPECT_GT(all.size(), kRows / 2);
  EXPECT_LE(all.size(), index.live_count());
}

}  // namespace
}  // namespace lumra::index
