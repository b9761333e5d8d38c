#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/database.h"
#include "core/engine/database_ops_test_util.h"
#include "core/engine/db_files_test_util.h"
#include "core/engine/wal_test_util.h"
#include "core/index/hnsw_test_data.h"

namespace lumra::engine {
namespace {

using ops_testing::BatchBuilder;
using ops_testing::json;
using wal_testing::TempDir;

std::vector<std::string> hit_ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& h : hits) ids.push_back(h.id);
  return ids;
}

// A collection on the graph branch: 2,100 rows of 5,000 dims, 100 of them
// deleted, so live count * dim = 10,000,000. Entry i holds
// {"g": i % 1000, "p": i % 100, "d": i % 10, "h": i % 2, "r": i}; row 7 has a
// NaN component, rows 60..69 are copies of row 70.
class DatabaseFilteredSearchTest : public ::testing::Test {
 protected:
  static constexpr size_t kDim = 5000, kRows = 2100, kQueries = 5;

  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto opened = Database::open_or_create(dir_->path(), kDim, Metric::Euclidean, CreateOptions{8, 40, false});
    ASSERT_TRUE(opened.ok());
    held_ = new std::shared_ptr<Database>(std::move(opened).value());
    db_ = held_->get();
    std::vector<std::vector<float>> rows = index::test_data::low_rank_vectors(kRows + kQueries, kDim, 51, 12);
    queries_ = new std::vector<std::vector<float>>(rows.begin() + kRows, rows.end());
    rows.resize(kRows);
    rows[7][3] = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 60; i < 70; ++i) rows[i] = rows[70];
    // One by one from fixed levels, so that the graph, and recall, are the
    // same on every run.
    index::detail::seed_levels_on_this_thread(51);
    for (size_t i = 0; i < kRows; ++i) {
      const std::string meta = "{\"g\":" + std::to_string(i % 1000) + ",\"p\":" + std::to_string(i % 100) +
                               ",\"d\":" + std::to_string(i % 10) + ",\"h\":" + std::to_string(i % 2) +
                               ",\"r\":" + std::to_string(i) + "}";
      ASSERT_TRUE(db_->add("e" + std::to_string(i), rows[i], json(meta)).ok());
    }
    for (size_t i = 5; i < kRows; i += 21) ASSERT_TRUE(*db_->delete_id("e" + std::to_string(i)));
    ASSERT_EQ(db_->live_count() * kDim, index::kExactScanThreshold);
    rows_ = new std::vector<std::vector<float>>(std::move(rows));
  }
  static void TearDownTestSuite() {
    delete held_;
    delete dir_;
    delete queries_;
    delete rows_;
  }

  // The ids of the live entries that pass filter (every one when it is null),
  // nearest to q first.
  static std::vector<std::pair<float, std::string>> passing_by_distance(const std::vector<float>& q,
                                                                        const Filter* filter) {
    std::vector<std::pair<float, std::string>> out;
    for (size_t i = 0; i < kRows; ++i) {
      const std::string id = "e" + std::to_string(i);
      auto entry = db_->get_entry(id);
      if (!entry.ok() || (filter != nullptr && !filter->matches(entry->metadata))) continue;
      const float d = index::distance(q, (*rows_)[i], Metric::Euclidean);
      out.push_back({std::isnan(d) ? std::numeric_limits<float>::infinity() : d, id});
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static TempDir* dir_;
  static std::shared_ptr<Database>* held_;
  static Database* db_;
  static std::vector<std::vector<float>>* queries_;
  static std::vector<std::vector<float>>* rows_;
};

TempDir* DatabaseFilteredSearchTest::dir_ = nullptr;
std::shared_ptr<Database>* DatabaseFilteredSearchTest::held_ = nullptr;
Database* DatabaseFilteredSearchTest::db_ = nullptr;
std::vector<std::vector<float>>* DatabaseFilteredSearchTest::queries_ = nullptr;
std::vector<std::vector<float>>* DatabaseFilteredSearchTest::rows_ = nullptr;

// Each filter returns min(k, matching live entries) rows, the nearest of them,
// whether the metadata index names the candidates or every slot is tested;
// search_many gives each query the rows search gives it alone.
TEST_F(DatabaseFilteredSearchTest, ReturnsTheNearestMatchingEntries) {
  const auto u = [](uint64_t v) { return JsonValue::unsigned_number(v); };
  struct Case {
    const char* name;
    Filter filter;
  };
  const std::vector<Case> cases = {
      {"equality, 0.1%", Filter::eq("g", u(7))},
      {"$in, 1%", Filter::in("g", {u(3), u(103), u(203), u(303), u(403), u(503), u(603), u(703), u(803), u(903)})},
      {"equality, 10%", Filter::eq("d", u(1))},
      {"range, 1%", Filter::lt("r", 21)},
      {"$ne, 90%", Filter::ne("d", u(0))},
      {"equality and range, 2.5%", Filter::all({Filter::eq("h", u(1)), Filter::lt("r", 100)})},
      {"nothing", Filter::eq("g", u(5000))},
  };
  constexpr size_t kK = 10;
  BatchBuilder queries;
  for (const auto& q : *queries_) queries.item("", q);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t matching = db_->count(&c.filter);
    auto many = db_->search_many(queries.rows(), kK, std::nullopt, &c.filter, std::nullopt);
    ASSERT_TRUE(many.ok());
    double recall = 0;
    for (size_t qi = 0; qi < kQueries; ++qi) {
      const std::vector<float>& q = (*queries_)[qi];
      auto hits = db_->search(q, kK, std::nullopt, &c.filter, std::nullopt);
      ASSERT_TRUE(hits.ok());
      ASSERT_EQ(hits->size(), std::min<uint64_t>(kK, matching));
      ASSERT_EQ(hit_ids(*hits), hit_ids((*many)[qi]));
      const auto truth = passing_by_distance(q, &c.filter);
      std::set<std::string> want;
      for (size_t i = 0; i < hits->size(); ++i) want.insert(truth[i].second);
      for (const SearchHit& h : *hits) {
        EXPECT_TRUE(c.filter.matches(h.metadata)) << h.id;
        recall += want.contains(h.id) ? 1.0 / static_cast<double>(hits->size() * kQueries) : 0.0;
      }
    }
    if (matching > 0) { EXPECT_GE(recall, 0.9); }
  }
}

// max_distance cuts the nearest matching rows, with or without a filter (the
// unfiltered search walks past deleted entries): with a bound between the 3rd
// and 4th nearest, exactly 3 come back, and with a bound beyond the k-th, k.
// A NaN row comes last without a bound and never with one.
TEST_F(DatabaseFilteredSearchTest, MaxDistanceAndNaNRows) {
  const Filter half = Filter::eq("h", JsonValue::unsigned_number(1));
  for (const Filter* filter : {static_cast<const Filter*>(nullptr), &half}) {
    SCOPED_TRACE(filter == nullptr ? "no filter" : "half the entries");
    for (const auto& q : *queries_) {
      const auto truth = passing_by_distance(q, filter);
      struct Case {
        float bound;
        size_t rows;
      };
      for (const Case& c : {Case{truth[2].first + (truth[3].first - truth[2].first) / 2, 3},
                            Case{truth[30].first, 10}, Case{truth[0].first, 1}}) {
        auto bounded = db_->search(q, 10, std::nullopt, filter, c.bound);
        ASSERT_TRUE(bounded.ok());
        ASSERT_EQ(bounded->size(), c.rows) << c.bound;
        for (size_t i = 0; i < c.rows; ++i) EXPECT_EQ((*bounded)[i].id, truth[i].second);
      }
    }
  }

  // Entries 7 (the NaN row), 1007 and 2007 pass; 7 has no real distance.
  const Filter nan_group = Filter::eq("g", JsonValue::unsigned_number(7));
  const std::vector<float>& q = (*queries_)[0];
  auto all = db_->search(q, 10, std::nullopt, &nan_group, std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].id, "e7");
  EXPECT_TRUE(std::isnan((*all)[2].distance));
  auto finite = db_->search(q, 10, std::nullopt, &nan_group, std::numeric_limits<float>::infinity());
  ASSERT_TRUE(finite.ok());
  EXPECT_EQ(std::set<std::string>({(*finite)[0].id, (*finite)[1].id}), (std::set<std::string>{"e1007", "e2007"}));
  EXPECT_EQ(finite->size(), 2u);
}

// After heavy deletes a collection below the exact-scan threshold answers as
// a fresh collection of its live entries (added in its slot order, so ties
// fall alike): the same ids at the same distance bits in the same order, with
// and without filters, alone and in batches, through re-adds, updates, a save
// and reopen, a log replay and compaction.
TEST(DatabaseExactScanTest, AnswersAsAFreshCollectionOfItsLiveEntries) {
  constexpr size_t kDim = 8, kRows = 600, kQueries = 4;
  std::vector<std::vector<float>> rows = index::test_data::low_rank_vectors(kRows + kQueries, kDim, 23, 4);
  const std::vector<std::vector<float>> queries(rows.begin() + kRows, rows.end());
  rows.resize(kRows);
  for (size_t i = 10; i < 20; ++i) rows[i] = rows[9];  // ties
  const auto meta = [](size_t i) {
    return json("{\"d\":" + std::to_string(i % 10) + ",\"r\":" + std::to_string(i) + "}");
  };
  TempDir dir;
  std::shared_ptr<Database> db = db_testing::open_new(dir.path(), kDim, false, Metric::Cosine);
  ASSERT_TRUE(db);
  std::vector<std::string> order;  // live ids in slot order
  std::map<std::string, std::pair<std::vector<float>, size_t>> live;  // vector, metadata seed
  const auto add = [&](size_t from, size_t to, size_t seed_offset) {
    BatchBuilder batch;
    for (size_t i = from; i < to; ++i) {
      const std::string id = "e" + std::to_string(i);
      const std::vector<float>& v = rows[(i + seed_offset) % kRows];
      batch.item(id, v, meta(i));
      std::erase(order, id);
      order.push_back(id);
      live[id] = {v, i};
    }
    ASSERT_TRUE(db->add_batch(batch.take()).ok());
  };
  const auto remove = [&](const std::function<bool(size_t)>& which) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < kRows; ++i) {
      if (which(i) && live.erase("e" + std::to_string(i)) > 0) ids.push_back("e" + std::to_string(i));
    }
    std::erase_if(order, [&](const std::string& id) { return !live.contains(id); });
    ASSERT_EQ(db->delete_many(ids).value(), ids.size());
  };

  const auto u = [](uint64_t v) { return JsonValue::unsigned_number(v); };
  const std::vector<std::pair<const char*, std::optional<Filter>>> filters = {
      {"no filter", std::nullopt}, {"equality", Filter::eq("d", u(3))}, {"range", Filter::lt("r", 300)}};
  const auto expect_as_fresh = [&](const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(db->live_count(), order.size());
    EXPECT_TRUE(db->stats().uses_brute_force);
    TempDir fresh_dir;
    std::shared_ptr<Database> fresh = db_testing::open_new(fresh_dir.path(), kDim, false, Metric::Cosine);
    BatchBuilder batch;
    for (const std::string& id : order) batch.item(id, live[id].first, meta(live[id].second));
    if (!order.empty()) {
      ASSERT_TRUE(fresh->add_batch(batch.take()).ok());
    }
    const auto expect_same = [](const std::vector<SearchHit>& got, const std::vector<SearchHit>& want) {
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "rank " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(want[i].distance)) << i;
      }
    };
    BatchBuilder query_rows;
    for (const std::vector<float>& q : queries) query_rows.item("q", q);
    for (const auto& [name, filter] : filters) {
      const Filter* f = filter ? &*filter : nullptr;
      for (const size_t k : {size_t{1}, size_t{10}, size_t{1000}}) {
        SCOPED_TRACE(std::string(name) + ", k " + std::to_string(k));
        for (int pass = 0; pass < 3; ++pass) {  // the second scan packs the live rows, the third reads them
          for (const std::vector<float>& q : queries) {
            expect_same(db->search(q, k, std::nullopt, f, std::nullopt).value(),
                        fresh->search(q, k, std::nullopt, f, std::nullopt).value());
          }
        }
        const auto many = db->search_many(query_rows.rows(), k, std::nullopt, f, std::nullopt).value();
        const auto want = fresh->search_many(query_rows.rows(), k, std::nullopt, f, std::nullopt).value();
        ASSERT_EQ(many.size(), want.size());
        for (size_t q = 0; q < many.size(); ++q) expect_same(many[q], want[q]);
      }
    }
  };

  add(0, kRows, 0);
  remove([](size_t i) { return i % 10 != 0 && i % 7 != 0; });  // most, scattered
  expect_as_fresh("scattered");
  remove([](size_t i) { return i >= 200 && i < 500; });
  expect_as_fresh("a whole range");
  add(250, 300, 7);  // deleted ids again, other vectors
  expect_as_fresh("re-added");
  const std::string moved = order[3];
  ASSERT_TRUE(db->update(moved, queries[0], std::nullopt).ok());
  live[moved].first = queries[0];
  expect_as_fresh("updated onto a query");
  ASSERT_TRUE(db->save().ok());
  db.reset();
  db = db_testing::reopen(dir.path());
  ASSERT_TRUE(db);
  expect_as_fresh("reopened from its files");
  remove([](size_t i) { return i % 3 == 0; });
  db.reset();
  db = db_testing::reopen(dir.path());
  ASSERT_TRUE(db);
  expect_as_fresh("reopened through its log");
  ASSERT_TRUE(db->compact().ok());
  expect_as_fresh("compacted");
  remove([&](size_t i) { return "e" + std::to_string(i) != order.back(); });
  expect_as_fresh("all but one");
}

}  // namespace
}  // namespace lumra::engine
