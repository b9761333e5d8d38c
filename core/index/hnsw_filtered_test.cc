#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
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
  // Two zero vectors are at cosine distance 0 by the kernel, a zero and any
  // other at 1, on the unfiltered scan as well; slots 1 and 3 tie.
  HnswIndex index(2, Metric::Cosine, 16, 200);
  index.insert_batch(test_data::flatten({{0, 0}, {1, 0}, {0, 0}, {0, 3}}));
  const std::vector<float> zero{0, 0};
  const std::vector<Candidate> got = index.search_filtered(zero, 10, 10, [](uint32_t) { return true; });
  ASSERT_EQ(slots_of(got), (std::vector<uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(got[0].distance, 0.0f);
  EXPECT_EQ(got[2].distance, 1.0f);
  const std::vector<Candidate> unfiltered = index.search(zero, 10, 10);
  ASSERT_EQ(slots_of(unfiltered), slots_of(got));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(unfiltered[i].distance, got[i].distance);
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

// The graph branch on an index at the threshold: 2,100 rows of 5,000 dims with
// 100 deleted leaves live * dim = 10,000,000. Among the rows: NaN and
// infinite components and a run of duplicates.
class HnswFilteredGraphTest : public HnswFilteredTest {
 protected:
  static constexpr size_t kDim = 5000, kRows = 2100, kQueries = 24;

  static void SetUpTestSuite() {
    index_ = new HnswIndex(kDim, Metric::Cosine, 8, 40);
    // Queries from the rows' own distribution, not stored.
    std::vector<std::vector<float>> rows = test_data::low_rank_vectors(kRows + kQueries, kDim, 41, 12);
    queries_ = new std::vector<std::vector<float>>(rows.begin() + kRows, rows.end());
    rows.resize(kRows);
    for (uint32_t s = 10; s < 15; ++s) rows[s][s] = std::numeric_limits<float>::quiet_NaN();
    for (uint32_t s = 20; s < 25; ++s) rows[s][s] = std::numeric_limits<float>::infinity();
    for (uint32_t s = 30; s < 50; ++s) rows[s] = rows[50];
    // One by one from fixed levels, so that recall is the same on every run.
    test_data::add_in_order(*index_, test_data::flatten(rows), 41);
    for (uint32_t s = 5; s < kRows; s += 21) index_->mark_deleted(s);
  }
  static void TearDownTestSuite() {
    delete index_;
    index_ = nullptr;
    delete queries_;
    queries_ = nullptr;
  }

  // The live slots admit accepts, nearest first (NaN last, ties by slot).
  static std::vector<Candidate> admitted_by_distance(std::span<const float> q, const Admit& admit) {
    std::vector<Candidate> all;
    for (uint32_t s = 0; s < kRows; ++s) {
      if (!index_->is_deleted(s) && admit(s)) all.push_back({s, distance(q, index_->get_vector(s), Metric::Cosine)});
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
      return distance_less(a.distance, b.distance) || (!distance_less(b.distance, a.distance) && a.slot < b.slot);
    });
    return all;
  }

  static HnswIndex* index_;
  static std::vector<std::vector<float>>* queries_;
};

HnswIndex* HnswFilteredGraphTest::index_ = nullptr;
std::vector<std::vector<float>>* HnswFilteredGraphTest::queries_ = nullptr;

// Whatever the share of slots that pass, and wherever they lie, the answer is
// min(k, admitted live slots) rows, the nearest of them: from a widened walk,
// or from scoring the admitted slots when that is cheaper or the walk falls
// short. The slot list, when given, may hold deleted and rejected slots.
TEST_F(HnswFilteredGraphTest, ReturnsTheNearestAdmittedSlotsAtEverySelectivity) {
  const HnswIndex& index = *index_;
  ASSERT_EQ(index.live_count() * kDim, kExactScanThreshold);
  const auto& queries = *queries_;
  constexpr size_t kK = 10;

  for (const bool sq8 : {false, true}) {
    if (sq8) index_->enable_quantization();
    for (const size_t ef : {size_t{20}, size_t{200}}) {
      std::map<std::string, double> recall;
      for (const auto& q : queries) {
        // The nearest live slots: a filter that rejects them leaves nothing
        // admitted where the walk starts looking.
        std::set<uint32_t> near;
        for (const Candidate& c : admitted_by_distance(q, [](uint32_t) { return true; })) {
          if (near.size() < 300) near.insert(c.slot);
        }
        struct Case {
          const char* name;
          Admit admit;
        };
        std::vector<Case> cases = {
            {"0.1%", [](uint32_t s) { return s % 1000 == 7; }},
            {"1%", [](uint32_t s) { return s % 100 == 3; }},
            {"10%", [](uint32_t s) { return s % 10 == 1; }},
            {"50%", [](uint32_t s) { return s % 2 == 1; }},
            {"every slot", [](uint32_t) { return true; }},
            {"nothing", [](uint32_t) { return false; }},
            {"all but the nearest 300", [&](uint32_t s) { return !near.contains(s); }},
            {"hostile rows only", [](uint32_t s) { return s >= 10 && s < 50; }},
        };
        for (Case& c : cases) {
          // The hostile rows lie at distance 0 or NaN from every query, so
          // they stay out of the recall cases.
          if (c.name != std::string("hostile rows only")) {
            c.admit = [base = c.admit](uint32_t s) { return (s < 10 || s >= 50) && base(s); };
          }
          const std::vector<Candidate> truth = admitted_by_distance(q, c.admit);
          std::vector<uint32_t> listed, superset;
          for (const Candidate& t : truth) listed.push_back(t.slot);
          for (uint32_t s = kRows; s-- > 0;) superset.push_back(s);
          for (const int list : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (sq8 ? ", SQ8" : "") + ", ef " + std::to_string(ef) +
                         (list == 0 ? ", no list" : list == 1 ? ", exact list" : ", every slot listed"));
            std::map<uint32_t, int> calls;
            const auto counted = [&](uint32_t slot) {
              ++calls[slot];
              return c.admit(slot);
            };
            const uint64_t before = detail::exact_scans_on_this_thread();
            const std::vector<Candidate> got = list == 0   ? index.search_filtered(q, kK, ef, counted)
                                               : list == 1 ? index.search_filtered(q, kK, ef, listed, counted)
                                                           : index.search_filtered(q, kK, ef, superset, counted);
            EXPECT_EQ(detail::exact_scans_on_this_thread(), before);
            for (const auto& [slot, count] : calls) EXPECT_FALSE(index.is_deleted(slot)) << slot;

            ASSERT_EQ(got.size(), std::min(kK, truth.size()));
            std::set<uint32_t> seen;
            for (size_t i = 0; i < got.size(); ++i) {
              EXPECT_TRUE(c.admit(got[i].slot) && !index.is_deleted(got[i].slot)) << got[i].slot;
              EXPECT_TRUE(seen.insert(got[i].slot).second) << got[i].slot;
              const float exact = distance(q, index.get_vector(got[i].slot), Metric::Cosine);
              EXPECT_TRUE(exact == got[i].distance || (std::isnan(exact) && std::isnan(got[i].distance)));
              if (i > 0) { EXPECT_FALSE(distance_less(got[i].distance, got[i - 1].distance)) << i; }
            }
            std::vector<uint32_t> want_slots;
            for (size_t i = 0; i < std::min(kK, truth.size()); ++i) want_slots.push_back(truth[i].slot);
            recall[std::string(c.name) + (list == 0 ? ", no list" : list == 1 ? ", exact list" : ", every slot listed")] += test_data::recall(got, want_slots) / static_cast<double>(queries.size());
          }
        }
      }
      // As good as the walk over every slot, whatever passes and wherever.
      for (const char* list : {", no list", ", exact list", ", every slot listed"}) {
        const double baseline = recall.at(std::string("every slot") + list);
        if (ef == 200) { EXPECT_GE(baseline, 0.7) << list << (sq8 ? ", SQ8" : ""); }
        for (const auto& [name, r] : recall) {
          if (name.ends_with(list)) { EXPECT_GE(r, std::min(0.95, baseline - 0.05)) << name << (sq8 ? ", SQ8" : "") << ", ef " << ef; }
        }
      }
    }
  }
}

// A listed set is scored once per distinct live slot, in the order of the
// exact scan (ties by slot), however it is listed: a few slots are sorted,
// many go through a bitmap of the graph, which must be clear again for the
// next call (a stale bit would bring in a slot of an earlier list).
TEST_F(HnswFilteredGraphTest, ListedSlotsAreScoredOnceEachInAnyOrder) {
  const HnswIndex& index = *index_;
  index_->disable_quantization();
  const auto& q = (*queries_)[1];
  std::vector<uint32_t> tenth_descending, odd_hundredths;
  for (uint32_t s = kRows; s-- > 0;) {
    if (s % 10 == 0) tenth_descending.push_back(s);
  }
  for (uint32_t s = 51; s < kRows; s += 100) odd_hundredths.push_back(s);
  odd_hundredths.push_back(odd_hundredths.front());
  struct Case {
    const char* name;
    std::vector<uint32_t> listed;
  };
  const std::vector<Case> cases = {
      {"one slot", {1234}},
      {"one slot twice", {900, 900}},
      {"repeated, out of order, one deleted", {900, 17, 26, 900}},
      {"a tenth, descending", tenth_descending},
      {"other slots, one repeated", odd_hundredths},
      {"one slot after a bitmap", {1234}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<uint32_t> distinct(c.listed.begin(), c.listed.end());
    const auto listed = [&](uint32_t s) { return distinct.contains(s); };
    std::vector<Candidate> want = admitted_by_distance(q, listed);
    if (want.size() > 10) want.resize(10);
    const uint64_t before = detail::graph_exact_passes_on_this_thread();
    const std::vector<Candidate> got = index.search_filtered(q, 10, 20, c.listed, [](uint32_t) { return true; });
    EXPECT_EQ(detail::graph_exact_passes_on_this_thread(), before + 1);
    EXPECT_EQ(slots_of(got), slots_of(want));
  }
}

// Which way a search goes: selective filters are scored exactly, broad ones
// walked, and a walk that comes back short falls back to the exact pass.
TEST_F(HnswFilteredGraphTest, SelectiveSetsAreScoredAndBroadOnesWalked) {
  const HnswIndex& index = *index_;
  index_->disable_quantization();
  const auto& q = (*queries_)[0];
  std::vector<uint32_t> every(kRows), tenth;
  for (uint32_t s = 0; s < kRows; ++s) every[s] = s;
  for (uint32_t s = 0; s < kRows; s += 10) tenth.push_back(s);
  const std::vector<uint32_t> none;
  std::set<uint32_t> beam_slots;
  for (const Candidate& c : index.search(q, 200, 200)) beam_slots.insert(c.slot);
  struct Case {
    const char* name;
    const std::vector<uint32_t>* listed;  // null: no list
    Admit admit;
    std::optional<bool> exact;  // unset: either way
  };
  const std::vector<Case> cases = {
      {"every slot", &every, [](uint32_t) { return true; }, false},
      {"every slot, no list", nullptr, [](uint32_t) { return true; }, false},
      {"a tenth listed", &tenth, [](uint32_t s) { return s % 10 == 0; }, true},
      {"an empty list", &none, [](uint32_t) { return true; }, false},
      {"outside the beam", &every, [&](uint32_t s) { return !beam_slots.contains(s); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = detail::graph_exact_passes_on_this_thread();
    const std::vector<Candidate> got =
        c.listed ? index.search_filtered(q, 10, 20, *c.listed, c.admit) : index.search_filtered(q, 10, 20, c.admit);
    if (c.exact) { EXPECT_EQ(detail::graph_exact_passes_on_this_thread() - before, *c.exact ? 1u : 0u); }
    EXPECT_EQ(got.size(), c.listed == &none ? 0u : 10u);
  }
  // Sizes far beyond the graph neither overflow nor wrap round to a small beam.
  const size_t huge = std::numeric_limits<size_t>::max();
  EXPECT_EQ(index.search_filtered(q, huge, huge, [](uint32_t) { return true; }).size(), index.live_count());
  EXPECT_EQ(index.search_filtered(q, (size_t{1} << 62) + 1, 0, every, [](uint32_t) { return true; }).size(),
            index.live_count());
}

}  // namespace
}  // namespace lumra::index
