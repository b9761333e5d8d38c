#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/hnsw_test_data.h"
#include "core/index/search_probe.h"
#include "core/index/slot_bitmap.h"

namespace lumra::index {
namespace {

// The slots below bound that a cursor gives, in order.
template <bool kMembers>
std::vector<uint32_t> drain(SlotBitmap::Cursor<kMembers> c, uint32_t bound) {
  std::vector<uint32_t> out;
  for (uint32_t s = c.next(); s < bound; s = c.next()) out.push_back(s);
  return out;
}

TEST(SlotBitmapTest, MembersAndAbsentSlotsComeOutAscendingAcrossWordEdges) {
  struct Case {
    std::vector<uint32_t> members;
    uint32_t bound;
  };
  for (const Case& c : std::vector<Case>{{{}, 0},
                                         {{}, 130},
                                         {{0}, 1},
                                         {{63, 64, 127, 128}, 129},
                                         {{5, 200}, 70},  // a member beyond the bound
                                         {{1, 2, 3}, 64},
                                         {{0, 1, 2, 3, 4, 5, 6, 7}, 8}}) {
    SlotBitmap set;
    for (uint32_t s : c.members) EXPECT_TRUE(set.insert(s));
    for (uint32_t s : c.members) EXPECT_FALSE(set.insert(s));
    EXPECT_EQ(set.size(), c.members.size());
    std::vector<uint32_t> absent, present;
    for (uint32_t s = 0; s < c.bound; ++s) (set.contains(s) ? present : absent).push_back(s);
    EXPECT_EQ(drain(set.absent_below(c.bound), c.bound), absent) << "bound " << c.bound;
    std::vector<uint32_t> ranged;
    for (uint32_t s : set.absent(c.bound)) ranged.push_back(s);
    EXPECT_EQ(ranged, absent);
    std::vector<uint32_t> members;
    for (uint32_t s : set) members.push_back(s);
    EXPECT_EQ(members, c.members);
  }
  SlotBitmap a, b;
  a.insert(3);
  b.insert(700);  // room for more words
  b.insert(3);
  EXPECT_FALSE(a == b);
  a.insert(700);
  EXPECT_TRUE(a == b);
}

// The exact scan of an index with deleted slots, plain and filtered, answers
// as a fresh index of its live rows does: the same rows at the same distance
// bits in the same order (ties by slot, NaN last), whatever share of the
// slots is deleted, and on every write after the live rows were packed.
class HnswExactScanTest : public ::testing::TestWithParam<Metric> {
 protected:
  static constexpr size_t kDim = 6, kRows = 400;

  void SetUp() override {
    rows_ = test_data::low_rank_block(kRows + kQueries, kDim, 17, 3);
    queries_.assign(rows_.end() - kQueries * kDim, rows_.end());
    rows_.resize(kRows * kDim);
    for (size_t i = 1; i < 40; i += 3) std::ranges::copy(row(i), row(i + 1).begin());  // ties
    row(50)[2] = std::numeric_limits<float>::quiet_NaN();                                // ranks last
    for (size_t q = 0; q < kQueries; ++q) std::ranges::copy(query(q), row(100 + q).begin());  // at distance 0
    index_.insert_batch(rows_);
  }

  std::span<float> row(size_t slot) { return {rows_.data() + slot * kDim, kDim}; }
  std::vector<float> query(size_t q) const {
    return {queries_.begin() + static_cast<std::ptrdiff_t>(q * kDim),
            queries_.begin() + static_cast<std::ptrdiff_t>((q + 1) * kDim)};
  }

  void remove(uint32_t slot) {
    index_.mark_deleted(slot);
    deleted_.insert(slot);
  }
  void add(std::span<const float> v) {
    const uint32_t slot = index_.add(v);
    ASSERT_EQ(slot, rows_.size() / kDim);
    rows_.insert(rows_.end(), v.begin(), v.end());
  }
  void update(uint32_t slot, std::span<const float> v) {
    index_.update_vector(slot, v);
    std::copy(v.begin(), v.end(), row(slot).begin());
  }

  // Checks every query at several k, plain and with a filter, three times
  // over (the first scan of a state reads the store, the second packs the
  // live rows, the third reads the copy), against a fresh index of the live
  // rows; expects the packed copy to be read.
  void expect_as_fresh(const std::string& step) {
    SCOPED_TRACE(step);
    std::vector<uint32_t> live;
    std::vector<float> live_rows;
    for (uint32_t s = 0; s < rows_.size() / kDim; ++s) {
      if (deleted_.contains(s)) continue;
      live.push_back(s);
      live_rows.insert(live_rows.end(), row(s).begin(), row(s).end());
    }
    ASSERT_EQ(index_.live_count(), live.size());
    HnswIndex fresh(kDim, GetParam(), 16, 40);
    if (!live_rows.empty()) fresh.insert_batch(live_rows);
    const auto admit = [](uint32_t slot) { return slot % 3 != 1; };
    const auto admit_fresh = [&](uint32_t f) { return admit(live[f]); };

    const uint64_t packed_before = detail::packed_scans_on_this_thread();
    for (int pass = 0; pass < 3; ++pass) {
      for (size_t q = 0; q < kQueries; ++q) {
        for (const size_t k : {size_t{1}, size_t{10}, live.size() + 3}) {
          SCOPED_TRACE("query " + std::to_string(q) + ", k " + std::to_string(k) + ", pass " + std::to_string(pass));
          const std::vector<float> v = query(q);
          expect_same(index_.search(v, k, 40), live.empty() ? std::vector<Candidate>{} : fresh.search(v, k, 40),
                      live);
          expect_same(index_.search_filtered(v, k, 40, admit),
                      live.empty() ? std::vector<Candidate>{} : fresh.search_filtered(v, k, 40, admit_fresh), live);
        }
      }
    }
    EXPECT_GT(detail::packed_scans_on_this_thread(), packed_before);
  }

  static void expect_same(const std::vector<Candidate>& got, const std::vector<Candidate>& fresh,
                          const std::vector<uint32_t>& live) {
    ASSERT_EQ(got.size(), fresh.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].slot, live[fresh[i].slot]) << "rank " << i;
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(fresh[i].distance)) << "rank " << i;
    }
  }

  static constexpr size_t kQueries = 4;
  HnswIndex index_{kDim, GetParam(), 16, 40};
  std::vector<float> rows_, queries_;
  SlotBitmap deleted_;
};

TEST_P(HnswExactScanTest, AnswersAsAFreshIndexOfTheLiveRowsThroughEveryWrite) {
  std::vector<uint32_t> order(kRows);
  for (uint32_t s = 0; s < kRows; ++s) order[s] = s;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  const auto remove_share = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) remove(order[i]);
  };
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<float> far(kDim, 50.0f);
  // The highest live slot of the original rows.
  const auto last_live = [&] {
    uint32_t s = kRows - 1;
    while (deleted_.contains(s)) --s;
    return s;
  };
  uint32_t kept = 0;
  const std::vector<Step> steps = {
      {"one deleted", [&] { remove_share(0, 1); }},
      {"a fifth scattered", [&] { remove_share(1, 80); }},
      {"half scattered", [&] { remove_share(80, 200); }},
      {"whole ranges", [&] { for (uint32_t s = 0; s < kRows; ++s) if (s % 100 < 40) remove(s); }},
      {"each query's nearest, deleted after the packing",
       [&] {
         for (size_t q = 0; q < kQueries; ++q) remove(index_.search(query(q), 1, 40).at(0).slot);
       }},
      {"re-added rows", [&] { for (uint32_t s = 100; s < 140; ++s) add(std::vector<float>(row(s).begin(), row(s).end())); }},
      {"a live row moved onto a query", [&] { update(last_live(), query(1)); }},
      {"a live row moved away", [&] { update(kept = last_live(), far); }},
      {"all but one", [&] { for (uint32_t s = 0; s < rows_.size() / kDim; ++s) if (s != kept) remove(s); }},
      {"none left", [&] { remove(kept); }},
  };
  for (const Step& step : steps) {
    step.write();
    expect_as_fresh(step.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswExactScanTest,
                         test_data::kEveryMetric, test_data::metric_test_name);

}  // namespace
}  // namespace lumra::index
