#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/hnsw_test_data.h"
#include "core/index/search_probe.h"
#include "core/index/slot_bitmap.h"
#include "core/util/rw_lock.h"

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

// An index beside the rows it should hold: every write goes to both, and
// expect_as_fresh compares the index with a fresh one of the live rows.
class LiveRows {
 public:
  LiveRows(size_t dim, Metric metric, std::vector<float> rows, std::vector<float> queries)
      : dim_(dim), metric_(metric), index_(dim, metric, 16, 40), rows_(std::move(rows)), queries_(std::move(queries)) {
    index_.insert_batch(rows_);
  }

  HnswIndex& index() { return index_; }
  size_t slots() const { return rows_.size() / dim_; }
  bool deleted(uint32_t slot) const { return deleted_.contains(slot); }
  std::span<float> row(size_t slot) { return {rows_.data() + slot * dim_, dim_}; }
  std::vector<float> query(size_t q) const {
    return {queries_.begin() + static_cast<std::ptrdiff_t>(q * dim_),
            queries_.begin() + static_cast<std::ptrdiff_t>((q + 1) * dim_)};
  }
  size_t queries() const { return queries_.size() / dim_; }

  void remove(uint32_t slot) {
    index_.mark_deleted(slot);
    deleted_.insert(slot);
  }
  void add(std::span<const float> v) {
    const uint32_t slot = index_.add(v);
    ASSERT_EQ(slot, slots());
    rows_.insert(rows_.end(), v.begin(), v.end());
  }
  void update(uint32_t slot, std::span<const float> v) {
    index_.update_vector(slot, v);
    std::copy(v.begin(), v.end(), row(slot).begin());
  }
  // Saved and opened again.
  void reopen() { index_ = test_data::copy_of(index_); }

  // Checks every query at several k, plain and with a filter, twice over,
  // against a fresh index of the live rows: the same rows at the same
  // distance bits in the same order (ties by slot, NaN last). Every one of
  // these searches, the first after the write too, reads the packed copy.
  void expect_as_fresh(const std::string& step) {
    SCOPED_TRACE(step);
    std::vector<uint32_t> live;
    std::vector<float> live_rows;
    for (uint32_t s = 0; s < slots(); ++s) {
      if (deleted_.contains(s)) continue;
      live.push_back(s);
      live_rows.insert(live_rows.end(), row(s).begin(), row(s).end());
    }
    ASSERT_EQ(index_.live_count(), live.size());
    ASSERT_TRUE(detail::below_exact_scan_threshold(live.size(), dim_));
    HnswIndex fresh(dim_, metric_, 16, 40);
    if (!live_rows.empty()) fresh.insert_batch(live_rows);
    const auto admit = [](uint32_t slot) { return slot % 3 != 1; };
    const auto admit_fresh = [&](uint32_t f) { return admit(live[f]); };
    const auto packed = [&](const auto& search) {
      const uint64_t before = detail::packed_scans_on_this_thread();
      std::vector<Candidate> got = search();
      EXPECT_EQ(detail::packed_scans_on_this_thread(), before + 1) << "not read from the packed copy";
      return got;
    };

    for (int pass = 0; pass < 2; ++pass) {
      for (size_t q = 0; q < queries(); ++q) {
        for (const size_t k : {size_t{1}, size_t{10}, live.size() + 3}) {
          SCOPED_TRACE("query " + std::to_string(q) + ", k " + std::to_string(k) + ", pass " + std::to_string(pass));
          const std::vector<float> v = query(q);
          const bool none = live.empty();
          expect_same(packed([&] { return index_.search(v, k, 40); }),
                      none ? std::vector<Candidate>{} : fresh.search(v, k, 40), live);
          expect_same(packed([&] { return index_.search_filtered(v, k, 40, admit); }),
                      none ? std::vector<Candidate>{} : fresh.search_filtered(v, k, 40, admit_fresh), live);
        }
      }
    }
  }

  static void expect_same(const std::vector<Candidate>& got, const std::vector<Candidate>& fresh,
                          const std::vector<uint32_t>& live) {
    ASSERT_EQ(got.size(), fresh.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].slot, live[fresh[i].slot]) << "rank " << i;
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(fresh[i].distance)) << "rank " << i;
    }
  }

 private:
  size_t dim_;
  Metric metric_;
  HnswIndex index_;
  std::vector<float> rows_, queries_;
  SlotBitmap deleted_;
};

// The exact scan of an index with deleted slots, plain and filtered, answers
// as a fresh index of its live rows does, whatever share of the slots is
// deleted, and reads the packed copy from the first search after every write.
class HnswExactScanTest : public ::testing::TestWithParam<Metric> {
 protected:
  static constexpr size_t kDim = 6, kRows = 400, kQueries = 4;

  static LiveRows make_rows() {
    std::vector<float> rows = test_data::low_rank_block(kRows + kQueries, kDim, 17, 3);
    std::vector<float> queries(rows.end() - kQueries * kDim, rows.end());
    rows.resize(kRows * kDim);
    const auto row = [&](size_t s) { return rows.begin() + static_cast<std::ptrdiff_t>(s * kDim); };
    for (size_t i = 1; i < 40; i += 3) std::copy_n(row(i), kDim, row(i + 1));  // ties
    row(50)[2] = std::numeric_limits<float>::quiet_NaN();                        // ranks last
    for (size_t q = 0; q < kQueries; ++q) {
      std::copy_n(queries.begin() + static_cast<std::ptrdiff_t>(q * kDim), kDim, row(100 + q));  // at distance 0
    }
    return LiveRows(kDim, GetParam(), std::move(rows), std::move(queries));
  }
};

TEST_P(HnswExactScanTest, AnswersAsAFreshIndexOfTheLiveRowsThroughEveryWrite) {
  LiveRows rows = make_rows();
  std::vector<uint32_t> order(kRows);
  for (uint32_t s = 0; s < kRows; ++s) order[s] = s;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  const auto remove_share = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) rows.remove(order[i]);
  };
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<float> far(kDim, 50.0f);
  // The highest live slot of the original rows.
  const auto last_live = [&] {
    uint32_t s = kRows - 1;
    while (rows.deleted(s)) --s;
    return s;
  };
  const auto readd = [&](uint32_t from, uint32_t to) {
    for (uint32_t s = from; s < to; ++s) rows.add(std::vector<float>(rows.row(s).begin(), rows.row(s).end()));
  };
  uint32_t kept = 0;
  const std::vector<Step> steps = {
      {"one deleted", [&] { remove_share(0, 1); }},
      {"a few more, kept as stale entries", [&] { remove_share(1, 5); }},
      {"a fifth scattered", [&] { remove_share(5, 80); }},
      {"reopened", [&] { rows.reopen(); }},
      {"half scattered", [&] { remove_share(80, 200); }},
      // Some of them deleted already.
      {"whole ranges", [&] { for (uint32_t s = 0; s < kRows; ++s) if (s % 100 < 40) rows.remove(s); }},
      {"each query's nearest",
       [&] {
         for (size_t q = 0; q < kQueries; ++q) rows.remove(rows.index().search(rows.query(q), 1, 40).at(0).slot);
       }},
      {"one re-added row", [&] { readd(100, 101); }},
      {"re-added rows", [&] { readd(101, 140); }},
      {"a re-added row deleted", [&] { rows.remove(static_cast<uint32_t>(rows.slots() - 2)); }},
      {"a live row moved onto a query", [&] { rows.update(last_live(), rows.query(1)); }},
      {"a re-added row moved onto a query", [&] { rows.update(static_cast<uint32_t>(rows.slots() - 1), rows.query(2)); }},
      {"a live row moved away", [&] { rows.update(kept = last_live(), far); }},
      {"reopened again", [&] { rows.reopen(); }},
      {"all but one", [&] { for (uint32_t s = 0; s < rows.slots(); ++s) if (s != kept) rows.remove(s); }},
      {"none left", [&] { rows.remove(kept); }},
  };
  for (const Step& step : steps) {
    step.write();
    rows.expect_as_fresh(step.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswExactScanTest,
                         test_data::kEveryMetric, test_data::metric_test_name);

// Across the exact-scan threshold both ways: the copy is dropped when an add
// takes the live rows past it, taken again by the deletion that brings them
// back, and packed when stale entries would take it past the threshold's
// floats. 200 rows of 50,000 floats are the threshold exactly.
TEST(HnswExactScanThresholdTest, TheCopyFollowsTheLiveRowsAcrossTheThreshold) {
  constexpr size_t kDim = 50'000, kRows = 200;
  static_assert(kDim * kRows == kExactScanThreshold);
  std::vector<float> rows = test_data::low_rank_block(kRows + 4, kDim, 23);
  std::vector<float> extra(rows.end() - 4 * kDim, rows.end());
  rows.resize(kRows * kDim);
  LiveRows live(kDim, Metric::Euclidean, std::move(rows), test_data::low_rank_block(2, kDim, 24));
  const auto extra_row = [&](size_t i) { return std::span<const float>(extra.data() + i * kDim, kDim); };
  const auto expect_walked = [&](const char* step) {
    SCOPED_TRACE(step);
    const uint64_t before = detail::packed_scans_on_this_thread();
    for (const Candidate& c : live.index().search(live.query(0), 5, 40)) EXPECT_FALSE(live.deleted(c.slot));
    EXPECT_EQ(detail::packed_scans_on_this_thread(), before);
  };

  live.remove(7);
  live.expect_as_fresh("one below the threshold");
  live.add(extra_row(0));
  expect_walked("at the threshold again");
  live.remove(8);
  live.expect_as_fresh("below it again");
  live.remove(9);
  live.add(extra_row(1));  // 200 entries with the stale one
  live.expect_as_fresh("stale entries packed out to stay below the threshold");
  live.add(extra_row(2));
  expect_walked("live rows at the threshold");
}

// Searches run together under the read lock between writes under the write
// lock, as the collection runs them: each sees the copy as the write before
// it left it, and answers what the same index answers alone after the same
// writes.
TEST(HnswExactScanConcurrencyTest, SearchesBetweenWritesAnswerAsAfterTheSameWritesAlone) {
  constexpr size_t kDim = 8, kRows = 300, kQueries = 3, kWrites = 60, kReaders = 3;
  const std::vector<float> rows = test_data::low_rank_block(kRows + kWrites, kDim, 31);
  const auto queries = test_data::low_rank_vectors(kQueries, kDim, 32);
  const auto row = [&](size_t i) { return std::span<const float>(rows.data() + i * kDim, kDim); };
  // Write w: a deletion, an add or an update in place, in a fixed order.
  const auto write = [&](HnswIndex& index, size_t w) {
    switch (w % 3) {
      case 0: index.mark_deleted(static_cast<uint32_t>((w * 37) % kRows)); break;
      case 1: index.add(row(kRows + w)); break;
      default: index.update_vector(static_cast<uint32_t>((w * 53) % kRows), row(kRows + w)); break;
    }
  };
  const auto make = [&] {
    HnswIndex index(kDim, Metric::Cosine, 4, 20);
    index.insert_batch(std::span<const float>(rows).first(kRows * kDim));
    for (uint32_t s = 0; s < kRows; s += 2) index.mark_deleted(s);
    return index;
  };
  const auto answers = [&](const HnswIndex& index) {
    std::vector<std::vector<uint32_t>> out;
    for (const auto& q : queries) {
      out.push_back(test_data::slots_of(index.search(q, 5, 10)));
      out.push_back(test_data::slots_of(index.search_filtered(q, 5, 10, [](uint32_t s) { return s % 3 != 0; })));
    }
    return out;
  };
  // The answers after each number of writes, one thread alone.
  std::vector<std::vector<std::vector<uint32_t>>> reference;
  {
    HnswIndex alone = make();
    reference.push_back(answers(alone));
    for (size_t w = 0; w < kWrites; ++w) {
      write(alone, w);
      reference.push_back(answers(alone));
    }
  }

  HnswIndex index = make();
  RwLock lock;
  size_t writes = 0;  // guarded by lock
  std::atomic<bool> done{false};
  std::atomic<size_t> wrong{0}, checked{0};
  std::vector<std::thread> readers;
  for (size_t r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (bool last = false; !last;) {
        last = done.load(std::memory_order_acquire);
        const std::shared_lock<RwLock> read(lock);
        if (answers(index) != reference[writes]) wrong.fetch_add(1);
        checked.fetch_add(1);
      }
    });
  }
  for (size_t w = 0; w < kWrites; ++w) {
    const std::unique_lock<RwLock> exclusive(lock);
    write(index, w);
    ++writes;
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GE(checked.load(), kReaders);
}

}  // namespace
}  // namespace lumra::index
