#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/database.h"
#include "core/engine/database_ops_test_util.h"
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

}  // namespace
}  // namespace lumra::engine
