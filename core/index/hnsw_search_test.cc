#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/hnsw_test_data.h"
#include "core/index/search_probe.h"

namespace lumra::index {
namespace {

using test_data::slots_of;

using test_data::assemble_graph;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class HnswSearchTest : public ::testing::Test {
 protected:
  // Whether the search ran an exact scan (rather than the graph walk).
  template <class Fn>
  static bool ran_exact_scan(Fn&& fn) {
    const uint64_t before = detail::exact_scans_on_this_thread();
    fn();
    return detail::exact_scans_on_this_thread() != before;
  }
};

// The graph path on an index at exactly the threshold: 2,100 rows of 5,000
// dims with 100 deleted leaves 2,000 live, live * dim = 10,000,000.
class HnswGraphSearchTest : public HnswSearchTest, public ::testing::WithParamInterface<Metric> {};

TEST_P(HnswGraphSearchTest, GraphPathAnswersLikeBruteForce) {
  constexpr size_t kDim = 5000, kRows = 2100, kQueries = 60, kK = 10;
  HnswIndex index(kDim, GetParam(), 8, 40);
  test_data::add_in_order(index, test_data::low_rank_block(kRows, kDim, 11, 12), 11);
  for (uint32_t s = 0; s < kRows; s += 21) index.mark_deleted(s);
  ASSERT_EQ(index.live_count() * kDim, kExactScanThreshold);
  const auto queries = test_data::low_rank_vectors(kQueries, kDim, 12, 12);

  for (const bool sq8 : {false, true}) {
    SCOPED_TRACE(sq8 ? "with SQ8 codes" : "full precision");
    if (sq8) index.enable_quantization();
    double recall = 0;
    for (const auto& q : queries) {
      std::vector<Candidate> got;
      EXPECT_FALSE(ran_exact_scan([&] { got = index.search(q, kK, 40); }));
      ASSERT_EQ(got.size(), kK);
      EXPECT_TRUE(test_data::ascending(got));
      for (const Candidate& c : got) {
        EXPECT_FALSE(index.is_deleted(c.slot)) << c.slot;
        // Codes only steer the walk: survivors carry exact distances.
        EXPECT_EQ(c.distance, distance(q, index.get_vector(c.slot), index.metric()));
      }
      recall += test_data::recall(got, test_data::true_neighbours(index, q, kK));
    }
    // A broken heap, stop rule or greedy move lands far below; the margin
    // allows for the odd node that a parallel batch leaves unreachable.
    EXPECT_GE(recall / kQueries, sq8 ? 0.8 : 0.85);

    const auto& q = queries[0];
    EXPECT_TRUE(index.search(q, 0, 40).empty());
    // A beam narrower than k is widened to k.
    EXPECT_EQ(slots_of(index.search(q, kK, 1)), slots_of(index.search(q, kK, kK)));
    // Sizes far beyond the graph neither overflow nor allocate from k.
    const size_t huge = std::numeric_limits<size_t>::max();
    const std::vector<Candidate> all = index.search(q, huge, huge);
    EXPECT_LE(all.size(), index.live_count());
    EXPECT_GT(all.size(), kRows / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswGraphSearchTest,
                         test_data::kEveryMetric, test_data::metric_test_name);

// Deleted nodes still carry walks, so a search near deleted rows must look
// past them. 1,000 rows of 40,000 dims in 20 clusters of 50, searched with a
// beam of 20 (narrower than a cluster) from queries near clusters 0 and 1.
// Even with 75% deleted, live * dim stays at the threshold, so every search
// here takes the graph path.
class HnswDeletedSearchTest : public HnswSearchTest {
 protected:
  static constexpr size_t kDim = 40'000, kClusters = 20, kRows = 1000, kQueries = 10, kK = 10, kEf = 20;

  static void SetUpTestSuite() {
    std::mt19937 gen(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(kClusters * kDim);
    for (float& x : centres) x = normal(gen);
    const auto near_centre = [&](size_t cluster, std::vector<float>& out) {
      for (size_t j = 0; j < kDim; ++j) out.push_back(centres[cluster * kDim + j] + 0.3f * normal(gen));
    };
    std::vector<float> rows;
    rows.reserve(kRows * kDim);
    for (size_t i = 0; i < kRows; ++i) near_centre(i % kClusters, rows);  // slot s lies in cluster s % 20
    queries_ = new std::vector<std::vector<float>>(kQueries);
    for (size_t q = 0; q < kQueries; ++q) near_centre(q % 2, (*queries_)[q]);
    index_ = new HnswIndex(kDim, Metric::Euclidean, 8, 40);
    test_data::add_in_order(*index_, rows, 5);
  }
  static void TearDownTestSuite() {
    delete index_;
    index_ = nullptr;
    delete queries_;
    queries_ = nullptr;
  }

  static HnswIndex* index_;
  static std::vector<std::vector<float>>* queries_;
};

HnswIndex* HnswDeletedSearchTest::index_ = nullptr;
std::vector<std::vector<float>>* HnswDeletedSearchTest::queries_ = nullptr;

// Whatever share is deleted, scattered or in whole clusters (the queries' own
// first), a search returns min(k, live) rows, the nearest live ones.
TEST_F(HnswDeletedSearchTest, ReturnsKLiveRowsAfterEveryShareOfDeletes) {
  std::vector<uint32_t> scattered(kRows), clustered;
  for (uint32_t s = 0; s < kRows; ++s) scattered[s] = s;
  std::shuffle(scattered.begin(), scattered.end(), std::mt19937(9));
  for (uint32_t c = 0; c < kClusters; ++c) {
    for (uint32_t s = c; s < kRows; s += kClusters) clustered.push_back(s);
  }
  for (const bool whole_clusters : {false, true}) {
    // Deletes cannot be undone: the first series runs on a copy.
    HnswIndex index = whole_clusters ? std::move(*index_) : test_data::copy_of(*index_);
    const std::vector<uint32_t>& order = whole_clusters ? clustered : scattered;
    size_t deleted = 0;
    for (const size_t percent : {10, 50, 75}) {
      for (; deleted < kRows * percent / 100; ++deleted) index.mark_deleted(order[deleted]);
      ASSERT_GE(index.live_count() * kDim, kExactScanThreshold);
      for (const bool sq8 : {false, true}) {
        SCOPED_TRACE(std::to_string(percent) + "% deleted" + (whole_clusters ? " in whole clusters" : ", scattered") +
                     (sq8 ? ", SQ8" : ""));
        if (sq8) index.enable_quantization();
        double recall = 0;
        for (const auto& q : *queries_) {
          std::vector<Candidate> got;
          EXPECT_FALSE(ran_exact_scan([&] { got = index.search(q, kK, kEf); }));
          EXPECT_EQ(got.size(), kK);
          EXPECT_TRUE(test_data::ascending(got));
          for (const Candidate& c : got) {
            EXPECT_FALSE(index.is_deleted(c.slot)) << c.slot;
            EXPECT_EQ(c.distance, distance(q, index.get_vector(c.slot), Metric::Euclidean));
          }
          recall += test_data::recall(got, test_data::true_neighbours(index, q, kK)) / kQueries;
        }
        EXPECT_GE(recall, 0.95);
        // Every live row, and only those, once each.
        std::vector<uint32_t> all = slots_of(index.search((*queries_)[0], kRows, kEf));
        std::sort(all.begin(), all.end());
        std::vector<uint32_t> live;
        for (uint32_t s = 0; s < kRows; ++s) {
          if (!index.is_deleted(s)) live.push_back(s);
        }
        EXPECT_EQ(all, live);
        if (sq8) index.disable_quantization();
      }
    }
  }
}

// 300 copies of a cluster's centre beside 2,500 rows of 4,096 dims (the
// graph path, also with all but five copies deleted), then all but `kept`
// of them deleted in a random order. A beam walked at most ef copies,
// deleted ones counted, so that a search at the centre with k = kept
// returned a few of the live copies and filled the rest with rows of the
// cluster (8 of 30 at ef 64; with 3 of 300 deleted, 299 of 297 asked for).
// Every live copy comes back, before and after a reopen.
TEST_F(HnswSearchTest, EveryLiveCopyIsFoundWhateverShareOfItsRingIsDeleted) {
  constexpr size_t kDim = 4096, kClusters = 25, kRows = 2500, kCopies = 300, kEf = 64;
  std::mt19937 gen(17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(kClusters * kDim);
  for (float& x : centres) x = 2.0f * normal(gen);
  std::vector<float> rows(kRows * kDim);
  for (size_t i = 0; i < kRows; ++i) {
    for (size_t j = 0; j < kDim; ++j) rows[i * kDim + j] = centres[(i % kClusters) * kDim + j] + normal(gen);
  }
  const std::span<const float> centre(centres.data(), kDim);
  for (const Metric metric : {Metric::Euclidean, Metric::Cosine}) {
    HnswIndex base(kDim, metric, 16, 100);
    base.insert_batch(rows);
    for (const bool one_by_one : {true, false}) {
      HnswIndex index = test_data::copy_of(base);
      std::vector<uint32_t> copies;
      if (one_by_one) {
        for (size_t i = 0; i < kCopies; ++i) copies.push_back(index.add(centre));
      } else {
        std::vector<float> block;
        for (size_t i = 0; i < kCopies; ++i) block.insert(block.end(), centre.begin(), centre.end());
        copies = index.insert_batch(block);
      }
      std::shuffle(copies.begin(), copies.end(), gen);
      // A graph of an older build kept deleted copies on their ring.
      const HnswIndex before = test_data::copy_of(index);
      size_t deleted = 0;
      for (const size_t kept : {size_t{297}, size_t{30}, size_t{5}}) {
        for (; deleted < kCopies - kept; ++deleted) index.mark_deleted(copies[deleted]);
        const HnswIndex reopened = test_data::copy_of(index);
        const HnswIndex older = test_data::copy_of(before, std::span(copies).first(deleted));
        for (const HnswIndex* at : {static_cast<const HnswIndex*>(&index), &reopened, &older}) {
          SCOPED_TRACE(std::string(metric == Metric::Cosine ? "cosine" : "euclidean") +
                       (one_by_one ? ", one by one, " : ", one batch, ") + std::to_string(kept) + " kept" +
                       (at == &reopened ? ", reopened" : at == &older ? ", a file of an older build" : ""));
          std::vector<Candidate> got;
          EXPECT_FALSE(ran_exact_scan([&] { got = at->search(centre, kept, kEf); }));
          size_t live_copies = 0;
          for (const Candidate& c : got) {
            live_copies += std::find(copies.begin() + static_cast<std::ptrdiff_t>(deleted), copies.end(), c.slot) !=
                                   copies.end()
                               ? 1
                               : 0;
          }
          EXPECT_EQ(live_copies, kept);
        }
      }
    }
  }
}

TEST_F(HnswSearchTest, ThresholdCountsLiveVectorsTimesDim) {
  constexpr size_t kDim = 100;
  HnswIndex index(kDim, Metric::Euclidean, 4, 8);
  index.insert_batch(test_data::low_rank_block(99'999, kDim, 21));
  const std::vector<float> q = test_data::low_rank_vectors(1, kDim, 23)[0];
  EXPECT_TRUE(ran_exact_scan([&] { (void)index.search(q, 3, 10); }));
  EXPECT_TRUE(ran_exact_scan([&] { (void)index.search_filtered(q, 3, 10, [](uint32_t) { return true; }); }));

  index.add(test_data::low_rank_vectors(1, kDim, 22)[0]);
  ASSERT_EQ(index.live_count(), 100'000u);
  EXPECT_FALSE(ran_exact_scan([&] { (void)index.search(q, 3, 10); }));
  EXPECT_FALSE(ran_exact_scan([&] { (void)index.search_filtered(q, 3, 10, [](uint32_t) { return true; }); }));

  // The live count decides, not the node count.
  index.mark_deleted(0);
  EXPECT_TRUE(ran_exact_scan([&] { (void)index.search(q, 3, 10); }));
  EXPECT_TRUE(ran_exact_scan([&] { (void)index.search_filtered(q, 3, 10, [](uint32_t) { return true; }); }));
}

TEST_F(HnswSearchTest, EmptyAndAllDeletedIndexesReturnNothing) {
  const std::vector<float> q{1, 2};
  HnswIndex empty(2, Metric::Cosine, 16, 200);
  EXPECT_FALSE(ran_exact_scan([&] { EXPECT_TRUE(empty.search(q, 5, 10).empty()); }));

  HnswIndex gone(2, Metric::Cosine, 16, 200);
  gone.insert_batch(test_data::flatten({{1, 0}, {0, 1}, {1, 1}}));
  for (uint32_t s = 0; s < 3; ++s) gone.mark_deleted(s);
  ASSERT_NE(gone.entry_point(), kNoEntryPoint);
  EXPECT_TRUE(ran_exact_scan([&] { EXPECT_TRUE(gone.search(q, 5, 10).empty()); }));
}

TEST_F(HnswSearchTest, ExactScanDistances) {
  struct Case {
    const char* name;
    Metric metric;
    std::vector<std::vector<float>> rows;
    std::vector<uint32_t> deleted;
    std::vector<float> query;
    std::vector<Candidate> want;  // ascending
  };
  const std::vector<Case> cases = {
      // With or without deletions every live row is scored as the walks score
      // it: the cosine kernel puts two zero vectors at distance 0, a zero
      // vector and any other at 1.
      {"cosine zero query", Metric::Cosine, {{0, 0}, {1, 0}, {0, 2}}, {}, {0, 0}, {{0, 0}, {1, 1}, {2, 1}}},
      {"cosine zero row", Metric::Cosine, {{-3, -4}, {0, 0}}, {}, {3, 4}, {{1, 1}, {0, 2}}},
      {"euclidean squared", Metric::Euclidean, {{3, 4}, {0, 0}}, {}, {0, 0}, {{1, 0}, {0, 25}}},
      {"dot negated", Metric::DotProduct, {{1, 2}, {3, 4}}, {}, {1, 1}, {{1, -7}, {0, -3}}},
      {"cosine with deletions", Metric::Cosine, {{0, 0}, {1, 0}, {5, 5}}, {2}, {0, 0}, {{0, 0}, {1, 1}}},
      {"euclidean with deletions", Metric::Euclidean, {{3, 4}, {0, 0}, {1, 1}}, {1}, {0, 0}, {{2, 2}, {0, 25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswIndex index(c.rows[0].size(), c.metric, 16, 200);
    index.insert_batch(test_data::flatten(c.rows));
    for (uint32_t s : c.deleted) index.mark_deleted(s);
    const std::vector<Candidate> got = index.search(c.query, 10, 10);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].slot, c.want[i].slot) << i;
      EXPECT_FLOAT_EQ(got[i].distance, c.want[i].distance) << i;
    }
  }
}

TEST_F(HnswSearchTest, ExactScanEuclideanIsNeverNegativeAndPutsACopyFirst) {
  // Rows far from the origin, where |q|^2 + |r|^2 - 2 q.r in f32 cancels to
  // negative values and reorders neighbours: each row's exact copy must come
  // back first at 0, its twin (one component off by `step`) next at step^2,
  // and every distance must be the pairwise one.
  struct Case {
    const char* name;
    size_t dim, rows;
    float base, spread, step;
  };
  const std::vector<Case> cases = {
      {"784-d pixel rows", 784, 40, 0, 255, 1},
      {"8-d rows near 1957", 8, 40, 1957, 4, 1},
      {"64-d rows", 64, 40, 1000, 50, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> value(0, static_cast<int>(c.spread));
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < c.rows; ++i) {
      std::vector<float> r(c.dim);
      for (float& x : r) x = c.base + static_cast<float>(value(gen));
      rows.push_back(r);
      r[i % c.dim] += c.step;  // the twin, next in slot order
      rows.push_back(r);
    }
    HnswIndex index(c.dim, Metric::Euclidean, 16, 200);
    index.insert_batch(test_data::flatten(rows));
    for (uint32_t s = 0; s < rows.size(); s += 2) {
      std::vector<Candidate> got;
      ASSERT_TRUE(ran_exact_scan([&] { got = index.search(rows[s], 3, 10); }));
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0].slot, s);
      EXPECT_EQ(got[0].distance, 0.0f);
      EXPECT_EQ(got[1].slot, s + 1);
      EXPECT_EQ(got[1].distance, c.step * c.step);
      for (const Candidate& g : got) {
        EXPECT_GE(g.distance, 0.0f);
        EXPECT_EQ(g.distance, distance(rows[s], index.get_vector(g.slot), Metric::Euclidean));
      }
    }
  }
}

// Bits of each slot's distance in a result, for comparing paths exactly.
std::map<uint32_t, uint32_t> distance_bits(const std::vector<Candidate>& got) {
  std::map<uint32_t, uint32_t> out;
  for (const Candidate& c : got) {
    uint32_t b = 0;
    std::memcpy(&b, &c.distance, sizeof b);
    out[c.slot] = b;
  }
  return out;
}

// The f64 cosine distance, the order a ranking must respect.
double true_cosine(std::span<const float> a, std::span<const float> b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return aa == 0 || bb == 0 ? 1.0 : 1.0 - ab / std::sqrt(aa * bb);
}

TEST_F(HnswSearchTest, CosineDistanceOfARowIsTheSameOnEveryPath) {
  // Rows where an f32 cosine from stored norms differs from the kernel, or
  // where the kernel's own f32 sums overflow or vanish. A row must score the
  // same in the unfiltered scan, after an unrelated row came and went (the
  // scan then skips deleted slots), under a filter every row passes and on
  // the graph walk; and a ranking must follow the true distances wherever
  // they lie apart by more than rounding.
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
  };
  std::mt19937 gen(31);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const auto random_rows = [&](size_t n, size_t dim, float scale) {
    std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
    for (auto& r : rows) {
      for (float& x : r) x = scale * normal(gen);
    }
    return rows;
  };
  std::vector<Case> cases;
  {
    // Squares above the f32 range beside ordinary rows.
    std::vector<std::vector<float>> rows = random_rows(40, 16, 1.0f);
    for (size_t i = 0; i < 40; i += 8) {
      for (float& x : rows[i]) x *= 1e20f;
    }
    cases.push_back({"rows near the f32 limit", rows});
  }
  cases.push_back({"all-subnormal rows", random_rows(30, 8, 1e-41f)});
  {
    std::uniform_int_distribution<int> near(190, 210);
    std::vector<std::vector<float>> rows(300, std::vector<float>(48));
    for (auto& r : rows) {
      for (float& x : r) x = static_cast<float>(near(gen));
    }
    cases.push_back({"300 rows near 200 in 48-d", rows});
  }
  {
    std::uniform_int_distribution<int> grey(0, 255);
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < 20; ++i) {
      std::vector<float> r(784);
      for (float& x : r) x = static_cast<float>(grey(gen));
      rows.push_back(r);
      r[i * 37] = r[i * 37] == 255 ? 254 : r[i * 37] + 1;  // one grey level off in one pixel
      rows.push_back(r);
    }
    cases.push_back({"pixel rows and copies one grey level off", rows});
  }
  const auto all = [](uint32_t) { return true; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.rows.size(), dim = c.rows[0].size();
    HnswIndex index(dim, Metric::Cosine, 16, 200);
    index.insert_batch(test_data::flatten(c.rows));
    std::vector<std::map<uint32_t, uint32_t>> before;
    for (uint32_t s = 0; s < n; s += 3) {
      const std::vector<Candidate> got = index.search(c.rows[s], n, 10);
      ASSERT_EQ(got.size(), n);
      before.push_back(distance_bits(got));
      EXPECT_EQ(distance_bits(index.search_filtered(c.rows[s], n, 10, all)), before.back());
      // The walk's own distances to every slot it meets.
      for (const auto& [slot, bits] : distance_bits(index.search_layer(c.rows[s], index.entry_point(), n, 0))) {
        EXPECT_EQ(bits, before.back().at(slot)) << "slot " << slot;
      }
      for (size_t i = 1; i < got.size(); ++i) {
        const double prev = true_cosine(c.rows[s], c.rows[got[i - 1].slot]);
        EXPECT_LE(prev, true_cosine(c.rows[s], c.rows[got[i].slot]) + 1e-6) << "at " << i;
      }
    }
    index.mark_deleted(index.add(c.rows[1]));
    for (uint32_t s = 0, q = 0; s < n; s += 3, ++q) {
      EXPECT_EQ(distance_bits(index.search(c.rows[s], n, 10)), before[q]);
      EXPECT_EQ(distance_bits(index.search_filtered(c.rows[s], n, 10, all)), before[q]);
    }
  }
}

TEST_F(HnswSearchTest, ExactScanKeepsKNearestWithNaNLast) {
  // Euclidean from the origin: slots 0 and 4 are NaN, 2 and 3 tie at 1.
  HnswIndex index(1, Metric::Euclidean, 16, 200);
  index.insert_batch(test_data::flatten({{kNaN}, {2}, {1}, {-1}, {kNaN}, {3}}));
  struct Case {
    size_t k;
    std::vector<uint32_t> want;
  };
  for (const Case& c : std::vector<Case>{{0, {}},
                                         {1, {2}},
                                         {2, {2, 3}},
                                         {4, {2, 3, 1, 5}},
                                         {6, {2, 3, 1, 5, 0, 4}},
                                         {std::numeric_limits<size_t>::max(), {2, 3, 1, 5, 0, 4}}}) {
    SCOPED_TRACE("k=" + std::to_string(c.k));
    EXPECT_EQ(slots_of(index.search(std::vector<float>{0}, c.k, 0)), c.want);
  }
}

TEST_F(HnswSearchTest, GreedyMovesToStrictlyNearestOfTheWholeList) {
  // 1-D points; layer 1 lists: 0 -> {1, 2, 3}, 2 -> {4}; query at 3.
  // From 0 the whole list is scanned: 1 improves, 2 improves more, 3 only
  // ties with 2 and loses; then 2's list offers 4, which is farther.
  const HnswIndex index = assemble_graph(Metric::Euclidean, {{0}, {5}, {3}, {3}, {9}, {3}},
                                         {{{}, {1, 2, 3}}, {{}, {}}, {{}, {4}}, {{}, {}}, {{}, {}}, {{}}}, 0, 1,
                                         /*m=*/3);
  EXPECT_EQ(index.greedy_search_layer(std::vector<float>{3}, 0, 1), 2u);
  // A node without a list on the layer stops the walk where it starts.
  EXPECT_EQ(index.greedy_search_layer(std::vector<float>{3}, 5, 1), 5u);
  // A NaN at the start is never improved on.
  EXPECT_EQ(index.greedy_search_layer(std::vector<float>{kNaN}, 0, 1), 0u);
}

TEST_F(HnswSearchTest, SearchLayerKeepsEfNearestAndAdmitsNaNOnlyWhileNotFull) {
  // Layer 0: 0 -> {2, 3, 1}, 3 -> {4}; slot 1 holds a NaN.
  const HnswIndex index = assemble_graph(Metric::Euclidean, {{10}, {kNaN}, {4}, {2}, {1}},
                                         {{{2, 3, 1}}, {{}}, {{}}, {{4}}, {{}}}, 0, 0);
  const std::vector<float> q{0};
  struct Case {
    size_t ef;
    std::vector<uint32_t> want;
  };
  for (const Case& c : std::vector<Case>{{0, {4}},  // ef 0 keeps one, as ef 1 does
                                         {1, {4}},
                                         {3, {4, 3, 2}},        // full when the NaN comes: rejected
                                         {5, {4, 3, 2, 0, 1}},  // not full: NaN admitted, sorted last
                                         {100, {4, 3, 2, 0, 1}}}) {
    SCOPED_TRACE("ef=" + std::to_string(c.ef));
    const std::vector<Candidate> got = index.search_layer(q, 0, c.ef, 0);
    EXPECT_EQ(slots_of(got), c.want);
  }
}

TEST_F(HnswSearchTest, ANaNWorstIsReplacedByAnyRealDistance) {
  // Ten points on a line, 0 -> 1 -> ... -> 9 and back; slot 10 is a NaN row
  // that 0 lists first. With ef 2 the NaN fills the queue at once: were it
  // not the farthest, no later distance could beat it and the walk would
  // stop at slot 0.
  std::vector<std::vector<float>> rows;
  std::vector<std::vector<std::vector<uint32_t>>> lists;
  for (uint32_t i = 0; i < 10; ++i) {
    rows.push_back({static_cast<float>(i)});
    std::vector<uint32_t> list;
    if (i == 0) list.push_back(10);
    if (i > 0) list.push_back(i - 1);
    if (i < 9) list.push_back(i + 1);
    lists.push_back({list});
  }
  rows.push_back({kNaN});
  lists.push_back({{0}});
  const HnswIndex index = assemble_graph(Metric::Euclidean, rows, lists, 0, 0);
  EXPECT_EQ(slots_of(index.search_layer(std::vector<float>{9}, 0, 2, 0)), (std::vector<uint32_t>{9, 8}));
  // With room to spare the NaN row stays, sorted last.
  const std::vector<uint32_t> wide = slots_of(index.search_layer(std::vector<float>{9}, 0, 20, 0));
  ASSERT_EQ(wide.size(), 11u);
  EXPECT_EQ(wide.front(), 9u);
  EXPECT_EQ(wide.back(), 10u);
}

TEST_F(HnswSearchTest, Sq8DistanceIsTheDistanceToTheDecodedRow) {
  HnswIndex index(3, Metric::Euclidean, 16, 200);
  index.insert_batch(test_data::flatten({{0, 0, 0}, {1, 2, 3}, {2, 4, 6}}));
  index.enable_quantization();
  std::vector<float> scratch(3), decoded(3);
  const std::vector<float> q{0.5f, 1, 7};
  for (uint32_t s = 0; s < 3; ++s) {
    index.quantized()->quantizer.decode(std::span<const uint8_t>(index.quantized()->codes).subspan(s * 3, 3), decoded);
    EXPECT_EQ(index.distance_to_node_sq8(q, s, scratch), distance(q, decoded, Metric::Euclidean));
  }
}

// Runs in a fresh process (see the death-test style below), so the hint flag
// starts clear. Exits 0 when the hint came out exactly once.
[[noreturn]] void hint_scenario() {
  int fds[2];
  if (pipe(fds) != 0) std::_Exit(10);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);

  const std::vector<float> q{1, 0};
  HnswIndex never_held(2, Metric::Cosine, 16, 200);
  (void)never_held.search(q, 3, 10);
  (void)never_held.search_filtered(q, 3, 10, [](uint32_t) { return true; });
  HnswIndex a(2, Metric::Cosine, 16, 200), b(2, Metric::Euclidean, 16, 200);
  a.insert_batch(test_data::flatten({{1, 0}, {0, 1}}));
  b.insert_batch(test_data::flatten({{1, 1}}));
  (void)a.search(q, 3, 10);
  (void)b.search(q, 3, 10);
  (void)b.search_filtered(q, 3, 10, [](uint32_t) { return true; });
  const bool printed_again = print_exact_scan_hint_once();

  dup2(saved, STDERR_FILENO);
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
  const std::string want =
      "lumra: brute-force search would be ~5x faster with BLAS. Install OpenBLAS:\n"
      "  conda install -c conda-forge openblas   # or via vcpkg\n"
      "  Then rebuild: pip install --force-reinstall lumra\n";
  if (got != want) {
    std::fprintf(stderr, "standard error held [%s]\n", got.c_str());
    std::_Exit(1);
  }
  std::_Exit(printed_again ? 2 : 0);
}

TEST_F(HnswSearchTest, HintIsPrintedOnceByTheFirstExactScanOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hint_scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumra::index
