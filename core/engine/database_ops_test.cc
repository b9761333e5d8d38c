/*
 * Checks the collection's writes, reads, searches, statistics and compaction, both against fixed
 * expectations and against a reference model. The model test applies random operations to a
 * collection and to a std::map of live entries, and compares every read after each step through
 * expect_matches_model. Most other tests use the DatabaseOpsTest fixture: a fresh collection in
 * its own temporary directory, with reopen() dropping the handle so that the next open reads the
 * disk and replays the log. The fault and slot-limit hooks are set just before one call and
 * cleared right after it, so the checks and reopens that follow run without them. log_records
 * counts the records in the log file, which is how the tests show that a refused write logged
 * nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/engine/database.h"
#include "core/engine/database_ops_test_util.h"
#include "core/engine/slot_limit.h"
#include "core/engine/wal_reader.h"
#include "core/engine/wal_test_util.h"
#include "core/util/file_io.h"

namespace lumra::engine {
namespace {

using ops_testing::BatchBuilder;
using ops_testing::expect_invariants;
using ops_testing::json;
using wal_testing::TempDir;

// Every collection here has dimension 4 unless a test says otherwise, so rows of 1, 2 or 3 floats
// are mismatches and the messages read "expected 4".
constexpr size_t kDim = 4;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Opens the directory's collection, or creates it with this metric, dimension and options. On
// failure it records a non-fatal failure and returns null, so every caller asserts on the pointer
// before using it.
std::shared_ptr<Database> open_db(const std::string& dir, Metric metric = Metric::Euclidean, size_t dim = kDim,
                                  CreateOptions options = {}) {
  auto db = Database::open_or_create(dir, dim, metric, options);
  if (!db.ok()) {
    ADD_FAILURE() << db.error().message();
    return nullptr;
  }
  return std::move(db).value();
}

size_t log_records(const Database& db) {
  // Finds the log as "wal.lumra" in the directory that holds the graph file, reads all its records
  // and counts them. A failed read is a test failure and counts as 0.
  auto read = wal_read_records((std::filesystem::path(db.paths().graph_path).parent_path() / "wal.lumra").string());
  EXPECT_TRUE(read.ok());
  return read.ok() ? read->records.size() : 0;
}

// list_ids promises no order, so the ids are sorted before they are compared with the model's
// sorted keys or with a fixed list.
std::vector<std::string> sorted_ids(const Database& db) {
  std::vector<std::string> ids = db.list_ids();
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> hit_ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& h : hits) ids.push_back(h.id);
  return ids;
}

// Turns success into "ok", so that one string compare checks both the outcome and the exact error
// message.
std::string error_of(const Result<void>& r) { return r.ok() ? "ok" : r.error().message(); }

// A reference model of a collection: the live entries by id.
struct ModelEntry {
  std::vector<float> vector;
  std::optional<JsonValue> metadata;
};
using Model = std::map<std::string, ModelEntry>;

// Squared Euclidean distance, summed in double. Search hits are compared with this value without
// taking a root. Example: the row {1,0,0,0} and the query {0,0,0,2} give 1+4=5. Only a's length is
// read, and every caller passes rows of kDim.
double squared_distance(const std::vector<float>& a, std::span<const float> b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum;
}

// The filters the model checks, with what the metadata index makes of them: an
// empty And finds nothing.
std::vector<Filter> model_filters() {
  // Covers eq, ne, gt and in, an Or of two, an And of two, and finally an And with no members,
  // which is the one case model_matches handles on its own.
  std::vector<Filter> f;
  f.push_back(Filter::eq("c", JsonValue::unsigned_number(1)));
  f.push_back(Filter::ne("t", JsonValue::string("x")));
  f.push_back(Filter::gt("c", 0.5));
  f.push_back(Filter::in("c", {JsonValue::unsigned_number(0), JsonValue::unsigned_number(2)}));
  std::vector<Filter> either;
  either.push_back(Filter::eq("t", JsonValue::string("y")));
  either.push_back(Filter::lte("c", 0));
  f.push_back(Filter::any(std::move(either)));
  std::vector<Filter> both;
  both.push_back(Filter::eq("c", JsonValue::unsigned_number(1)));
  both.push_back(Filter::eq("t", JsonValue::string("x")));
  f.push_back(Filter::all(std::move(both)));
  f.push_back(Filter::all({}));
  return f;
}

std::set<std::string> model_matches(const Model& model, const Filter& filter) {
  std::set<std::string> out;
  // Filter::matches is the reference for every filter except the empty And, which the collection's
  // index answers with nothing; the model returns the empty set for it before asking matches.
  if (filter.kind() == Filter::Kind::And && filter.members().empty()) return out;
  for (const auto& [id, e] : model) {
    if (filter.matches(e.metadata)) out.insert(id);
  }
  return out;
}

// Every read of the collection against the model: ids, entries, counts with
// and without filters, and exact-path searches (all rows and the top 3).
void expect_matches_model(const Database& db, const Model& model, std::mt19937& rng) {
  // The invariants are checked first, so a broken index fails before the value comparisons. The
  // ASSERT_EQ on ids returns from this function on a mismatch; the caller's
  // ASSERT_NO_FATAL_FAILURE then stops the test as well.
  expect_invariants(db);
  std::vector<std::string> want_ids;
  for (const auto& [id, e] : model) want_ids.push_back(id);
  ASSERT_EQ(sorted_ids(db), want_ids);
  EXPECT_EQ(db.count(nullptr), model.size());
  EXPECT_EQ(db.stats().num_vectors, model.size());
  for (const auto& [id, e] : model) {
    auto got = db.get_entry(id);
    ASSERT_TRUE(got.ok()) << id;
    EXPECT_EQ(got->vector, e.vector) << id;
    EXPECT_EQ(got->metadata, e.metadata) << id;
  }
  EXPECT_EQ(db.get_entry("never-added").error().kind(), ErrorKind::NotFound);

  // The query gets integer coordinates in [-4, 4], like the stored rows, so the expected distances
  // are small exact integers.
  std::uniform_int_distribution<int> coord(-4, 4);
  std::vector<float> query(kDim);
  for (float& x : query) x = static_cast<float>(coord(rng));
  // Asking for two more hits than there are live rows checks that a large k returns each live row
  // exactly once and adds nothing else.
  const size_t all = model.size() + 2;
  // A relative tolerance. For want = 5 it allows |got - want| up to 0.006, which covers float
  // rounding in the engine.
  const auto close = [](double got, double want) { return std::abs(got - want) <= 1e-3 * (1 + std::abs(want)); };

  auto hits = db.search(query, all, std::nullopt, nullptr, std::nullopt);
  ASSERT_TRUE(hits.ok());
  std::vector<std::string> got_ids = hit_ids(*hits);
  std::sort(got_ids.begin(), got_ids.end());
  EXPECT_EQ(got_ids, want_ids);
  // model.at() throws for an id that is not live, so this loop also proves that every hit is a
  // model id.
  for (const SearchHit& h : *hits) EXPECT_TRUE(close(h.distance, squared_distance(model.at(h.id).vector, query)));

  // The top 3 are compared by distance only. Equal distances can come back in either id order, so
  // comparing ids would make the test flaky.
  std::vector<double> want_top;
  for (const auto& [id, e] : model) want_top.push_back(squared_distance(e.vector, query));
  std::sort(want_top.begin(), want_top.end());
  want_top.resize(std::min<size_t>(3, want_top.size()));
  auto top = db.search(query, 3, std::nullopt, nullptr, std::nullopt);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), want_top.size());
  for (size_t i = 0; i < want_top.size(); ++i) EXPECT_TRUE(close((*top)[i].distance, want_top[i]));

  // For each filter, both the count and an unbounded filtered search must match the model's set.
  // The size check rules out repeated hits, and every hit must carry its entry's metadata.
  for (const Filter& filter : model_filters()) {
    const std::set<std::string> want = model_matches(model, filter);
    EXPECT_EQ(db.count(&filter), want.size());
    auto filtered = db.search(query, all, std::nullopt, &filter, std::nullopt);
    ASSERT_TRUE(filtered.ok());
    std::vector<std::string> ids = hit_ids(*filtered);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), want);
    EXPECT_EQ(ids.size(), want.size());
    for (const SearchHit& h : *filtered) {
      EXPECT_TRUE(close(h.distance, squared_distance(model.at(h.id).vector, query)));
      EXPECT_EQ(h.metadata, model.at(h.id).metadata);
    }
  }
}

// Random operations of every kind, including save, reopen with and without a
// save (the log replayed) and compaction, checked against the model after
// every step.
TEST(DatabaseModelTest, RandomOperationsMatchTheModel) {
  // Three fixed seeds make each run repeatable. Each seed gets its own directory, collection and
  // model.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    std::shared_ptr<Database> db = open_db(dir.path());
    ASSERT_TRUE(db);
    Model model;
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // The id is one of 30 names, or the empty id one time in 25. That makes collisions with
    // present ids common and exercises the empty id.
    const auto random_id = [&] { return pick(25) == 0 ? std::string() : "id" + std::to_string(pick(30)); };
    const auto random_vector = [&] {
      std::vector<float> v(kDim);
      for (float& x : v) x = static_cast<float>(pick(9) - 4);
      return v;
    };
    const auto random_metadata = [&]() -> std::optional<JsonValue> {
      // Objects with integer, float and text values, an empty object, a bare number that is not an
      // object, and a null member beside an array. One draw in five gives no metadata at all.
      static const char* const kTexts[] = {R"({"c":0,"t":"x"})", R"({"c":1,"t":"x"})", R"({"c":1,"t":"y"})",
                                           R"({"c":2})", R"({"c":1.5,"t":"y"})", R"({})", R"(5)",
                                           R"({"c":null,"t":[1]})"};
      if (pick(5) == 0) return std::nullopt;
      return json(kTexts[pick(8)]);
    };

    for (int step = 0; step < 250; ++step) {
      // The draw 0–99 picks the operation by band: below 22 add, below 37 upsert, below 50 update,
      // below 62 delete_id, below 67 delete_many, below 77 a batch, below 82 compact, below 88
      // save, below 94 a reopen, and the rest a rejected batch.
      const int op = pick(100);
      std::string id = random_id();
      const bool present = model.contains(id);
      if (op < 22) {
        auto v = random_vector();
        auto m = random_metadata();
        auto r = db->add(id, v, m);
        if (present) {
          EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
        } else {
          ASSERT_TRUE(r.ok()) << error_of(r);
          model[id] = {v, m};
        }
      } else if (op < 37) {
        auto v = random_vector();
        auto m = random_metadata();
        ASSERT_TRUE(db->upsert(id, v, m).ok());
        model[id] = {v, m};
      } else if (op < 50) {
        std::optional<std::vector<float>> v;
        if (pick(2)) v = random_vector();
        std::optional<JsonValue> m;
        // The update may carry a vector, metadata, both or neither. When it carries metadata and
        // the draw gave none, it sends a default JsonValue, so the metadata is still replaced
        // rather than left alone.
        if (pick(2)) m = random_metadata().value_or(JsonValue());
        std::optional<std::span<const float>> span;
        if (v) span = *v;
        auto r = db->update(id, span, m);
        if (!present) {
          EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
        } else {
          ASSERT_TRUE(r.ok()) << error_of(r);
          if (v) model[id].vector = *v;
          if (m) model[id].metadata = m;
        }
      } else if (op < 62) {
        auto r = db->delete_id(id);
        ASSERT_TRUE(r.ok());
        // delete_id answers whether the id was live, and it succeeds even for an absent id.
        EXPECT_EQ(*r, present);
        model.erase(id);
      } else if (op < 67) {
        std::vector<std::string> ids;
        for (int i = pick(5); i > 0; --i) ids.push_back(random_id());
        size_t want = 0;
        // map::erase returns 1 or 0. An id repeated in the list therefore counts once, matching
        // the count that delete_many must return.
        for (const std::string& d : ids) want += model.erase(d);
        auto r = db->delete_many(ids);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, want);
      } else if (op < 77) {
        // Batches, large now and then so the parallel link phase runs.
        const bool upsert = pick(2) == 0;
        const bool large = pick(12) == 0;
        // One batch in 12 has 150 ids built from the step and the index. Those ids are never
        // present or repeated, so such a batch never fails as an add.
        const int n = large ? 150 : 1 + pick(6);
        BatchBuilder batch;
        Model next = model;
        std::set<std::string> in_batch;
        bool duplicate_or_present = false;
        for (int i = 0; i < n; ++i) {
          std::string item_id = large ? "big" + std::to_string(step) + "_" + std::to_string(i) : random_id();
          // add_batch must refuse the whole batch if any id is already present or repeats within
          // the batch. Meanwhile next applies the items in order, so the last item of a repeated
          // id wins, as upsert_batch must do.
          duplicate_or_present = duplicate_or_present || model.contains(item_id) || !in_batch.insert(item_id).second;
          auto v = random_vector();
          auto m = random_metadata();
          next[item_id] = {v, m};
          batch.item(item_id, v, m);
        }
        auto r = upsert ? db->upsert_batch(batch.take()) : db->add_batch(batch.take());
        if (!upsert && duplicate_or_present) {
          EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
        } else {
          ASSERT_TRUE(r.ok()) << error_of(r);
          model = std::move(next);
        }
      } else if (op < 82) {
        ASSERT_TRUE(db->compact().ok());
        EXPECT_EQ(db->deleted_count(), 0u);
        // After compaction no deleted slots remain, so the slot count equals the number of live
        // ids.
        EXPECT_EQ(db->total_slots(), model.size());
      } else if (op < 88) {
        ASSERT_TRUE(db->save().ok());
      } else if (op < 94) {
        // Half the reopens save first. The rest reopen with only the log to replay.
        if (pick(2)) { ASSERT_TRUE(db->save().ok()); }
        db.reset();
        db = open_db(dir.path());
        ASSERT_TRUE(db);
      } else {
        // A rejected batch changes nothing: a bad row after good ones.
        BatchBuilder batch;
        // A fresh id followed by a row of 2 floats. The whole batch must fail on the bad row, and
        // the fresh id must not appear, which the model check after the step confirms.
        batch.item("fresh" + std::to_string(step), random_vector()).item(id, {1, 2});
        auto r = pick(2) ? db->add_batch(batch.take()) : db->upsert_batch(batch.take());
        EXPECT_EQ(error_of(r), "dimension mismatch: expected 4, got 2");
      }
      ASSERT_NO_FATAL_FAILURE(expect_matches_model(*db, model, rng)) << "step " << step << " op " << op;
    }
  }
}

class DatabaseOpsTest : public ::testing::Test {
 protected:
  // Each test starts from an empty collection with the default metric and kDim, in its own
  // temporary directory.
  void SetUp() override {
    db_ = open_db(dir_.path());
    ASSERT_TRUE(db_);
  }
  void reopen() {
    // The handle is dropped before the open, so that open reads the files and the log from disk
    // instead of reaching the same open record.
    db_.reset();
    db_ = open_db(dir_.path());
    ASSERT_TRUE(db_);
  }
  Database& db() { return *db_; }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

// Errors in the order the writes detect them, each with its message and no log
// record written.
TEST_F(DatabaseOpsTest, WriteErrorsComeInOrderAndLogNothing) {
  const std::vector<float> v = {1, 2, 3, 4};
  const std::vector<float> short_v = {1, 2};
  ASSERT_TRUE(db().add("a", v, json(R"({"k":1})")).ok());
  // The baseline is the count after one add. Every refused case below must leave the log at
  // exactly this count.
  const size_t records = log_records(db());

  struct Case {
    const char* name;
    std::function<Result<void>()> op;
    const char* message;
  };
  // The order of the checks shows through these cases. add reports a bad length before an id that
  // is already present, while update reports a missing id before a bad length. In a batch the
  // first bad row wins, so the third row's length of 3 is reported and not the fourth row's 2. A
  // new id repeated within a batch is reported as already existing.
  const std::vector<Case> cases = {
      {"add present", [&] { return db().add("a", v, std::nullopt); }, "id 'a' already exists, use upsert instead"},
      {"add short, id present", [&] { return db().add("a", short_v, std::nullopt); },
       "dimension mismatch: expected 4, got 2"},
      {"upsert short", [&] { return db().upsert("a", short_v, std::nullopt); }, "dimension mismatch: expected 4, got 2"},
      {"update missing, short vector", [&] { return db().update("zz", short_v, std::nullopt); }, "id 'zz' not found"},
      {"update short", [&] { return db().update("a", short_v, json("{}")); }, "dimension mismatch: expected 4, got 2"},
      {"add_batch bad third row",
       [&] {
         BatchBuilder b;
         b.item("p", v).item("q", v).item("r", {1, 2, 3}).item("s", short_v);
         return db().add_batch(b.take());
       },
       "dimension mismatch: expected 4, got 3"},
      {"add_batch present id",
       [&] {
         BatchBuilder b;
         b.item("p", v).item("a", v);
         return db().add_batch(b.take());
       },
       "id 'a' already exists, use upsert instead"},
      {"add_batch repeated new id",
       [&] {
         BatchBuilder b;
         b.item("p", v).item("q", v).item("p", v);
         return db().add_batch(b.take());
       },
       "id 'p' already exists, use upsert instead"},
      {"upsert_batch bad row",
       [&] {
         BatchBuilder b;
         b.item("a", v).item("p", short_v);
         return db().upsert_batch(b.take());
       },
       "dimension mismatch: expected 4, got 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.op()), c.message) << c.name;
    EXPECT_EQ(log_records(db()), records) << c.name;
  }
  EXPECT_EQ(sorted_ids(db()), std::vector<std::string>{"a"});
  EXPECT_EQ(db().get_entry("a")->metadata, json(R"({"k":1})"));
  // Every refused call left the one entry, its metadata and its single slot untouched.
  EXPECT_EQ(db().total_slots(), 1u);
}

// Metadata nested levels deep (a lone object is one level): objects and arrays
// by turns, non-ASCII keys and text inside.
JsonValue deep_metadata(size_t levels, JsonValue innermost = JsonValue::string("\xc3\xa9t\xc3\xa9")) {
  // Builds from the inside out, from level levels down to 1. Odd levels wrap the value in an
  // object with a text key and an "n" member holding the level; even levels wrap it in a
  // one-element array. The outermost level is always an object. For example, levels 2 gives an
  // object whose text-keyed member is an array holding the innermost text, with "n" equal to 1.
  JsonValue v = std::move(innermost);
  for (size_t level = levels; level >= 1; --level) {
    if (level % 2 == 1) {
      JsonValue::Object members;  // moved in: a braced list would copy the whole value at every level
      members.emplace_back("cl\xc3\xa9", std::move(v));
      members.emplace_back("n", JsonValue::unsigned_number(level));
      v = JsonValue::object(std::move(members));
    } else {
      JsonValue::Array a;
      a.push_back(std::move(v));
      v = JsonValue::array(std::move(a));
    }
  }
  return v;
}

// Ids and metadata that the log and graph readers would not give back are
// refused by every write before anything is logged or changed.
TEST_F(DatabaseOpsTest, UnstorableIdsAndMetadataAreRefusedBeforeTheLog) {
  const std::vector<float> v = {1, 2, 3, 4};
  ASSERT_TRUE(db().add("a", v, json(R"({"k":1})")).ok());
  const size_t records = log_records(db());

  // Each write gets a fresh value: one nested 100,000 levels deep can be moved
  // but not copied on an ordinary stack.
  const struct {
    const char* name;
    std::string id;
    std::function<std::optional<JsonValue>()> metadata;
    const char* message;
  } cases[] = {
      {"id cut inside a sequence", "ab\xc3", [] { return std::nullopt; },
       "corrupt data: invalid id: incomplete utf-8 byte sequence from index 2"},
      {"id with a surrogate", "\xed\xa0\x80", [] { return json("{}"); },
       "corrupt data: invalid id: invalid utf-8 sequence of 1 bytes from index 0"},
      {"string", "s", [] { return JsonValue::object({{"t", JsonValue::array({JsonValue::string("ok\xff")})}}); },
       "corrupt data: invalid metadata: a string is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 2)"},
      {"key", "s", [] { return JsonValue::object({{"\xc0\x80", JsonValue::null()}}); },
       "corrupt data: invalid metadata: a key is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"128 levels", "s", [] { return deep_metadata(128); },
       "corrupt data: invalid metadata: nested deeper than 127 levels"},
      {"100,000 levels", "s", [] { return deep_metadata(100000); },
       "corrupt data: invalid metadata: nested deeper than 127 levels"},
      {"NaN", "s", [] { return JsonValue::object({{"x", JsonValue::float_number(std::nan(""))}}); },
       "corrupt data: invalid metadata: a float is not finite"},
      {"infinity", "s", [] { return JsonValue::object({{"x", JsonValue::float_number(-INFINITY)}}); },
       "corrupt data: invalid metadata: a float is not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(db().add(c.id, v, c.metadata())), c.message);
    EXPECT_EQ(error_of(db().upsert(c.id, v, c.metadata())), c.message);
    // update looks the id up first, and no stored id can be one of these.
    if (c.id == "s") { EXPECT_EQ(error_of(db().update("a", v, c.metadata())), c.message); }
    // The bad item last, after a new id and (for upsert) a present one.
    const std::vector<float> rows = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
    auto batch = [&](std::vector<std::string> ids) {
      BatchItems items;
      // The rows buffer holds three rows, and first() takes one row per id. Every item except the
      // last gets valid metadata, so the bad value always comes in the final item.
      items.vectors.floats = std::span<const float>(rows).first(ids.size() * kDim);
      items.vectors.lengths.assign(ids.size(), kDim);
      for (size_t k = 0; k + 1 < ids.size(); ++k) items.metadata.push_back(json(R"({"k":2})"));
      items.metadata.push_back(c.metadata());
      items.ids = std::move(ids);
      return items;
    };
    EXPECT_EQ(error_of(db().add_batch(batch({"p", c.id}))), c.message);
    EXPECT_EQ(error_of(db().upsert_batch(batch({"a", "q", c.id}))), c.message);
    // After all five kinds of write have been refused, the log still holds only the baseline
    // records.
    EXPECT_EQ(log_records(db()), records);
  }
  EXPECT_EQ(sorted_ids(db()), std::vector<std::string>{"a"});
  EXPECT_EQ(db().get_entry("a")->metadata, json(R"({"k":1})"));
  EXPECT_EQ(db().total_slots(), 1u);
}

// Metadata at the JSON reader's nesting limit is stored by every write and
// comes back whole from the log and from the saved files.
TEST_F(DatabaseOpsTest, MetadataAtTheReaderLimitComesBackFromTheLogAndTheFiles) {
  const std::vector<float> v = {1, 2, 3, 4};
  // 127 levels is the deepest nesting the reader accepts, one below the 128 that the previous test
  // refuses.
  const JsonValue deep = deep_metadata(127);
  const std::string odd_id = "\xe6\x95\xb0\xf0\x9f\x99\x82";  // non-ASCII, four-byte sequence included
  ASSERT_TRUE(db().add(odd_id, v, deep).ok());
  ASSERT_TRUE(db().upsert("upserted", v, deep).ok());
  ASSERT_TRUE(db().add("updated", v, std::nullopt).ok());
  ASSERT_TRUE(db().update("updated", std::nullopt, deep).ok());
  BatchBuilder adds;
  adds.item("batch-added", v, deep);
  ASSERT_TRUE(db().add_batch(adds.take()).ok());
  BatchBuilder upserts;
  upserts.item("updated", v, deep).item("batch-upserted", v, deep);
  ASSERT_TRUE(db().upsert_batch(upserts.take()).ok());
  // std::string compares bytes as unsigned char. The non-ASCII id starts with a byte above every
  // ASCII byte, so it sorts last.
  const std::vector<std::string> ids = {"batch-added", "batch-upserted", "updated", "upserted", odd_id};
  ASSERT_EQ(sorted_ids(db()), ids);

  // The first pass reopens without saving, so the entries come back only through replay of the
  // log. The second pass saves first, so they load from the saved files.
  for (bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "loaded from the files" : "replayed from the log");
    if (saved) { ASSERT_TRUE(db().save().ok()); }
    reopen();
    ASSERT_EQ(sorted_ids(db()), ids);
    for (const std::string& id : ids) EXPECT_EQ(db().get_entry(id)->metadata, deep) << id;
    EXPECT_EQ(db().count(nullptr), ids.size());
  }
}

// What the writes do to slots, metadata and the log beyond the model's view.
TEST_F(DatabaseOpsTest, WritesKeepSlotsAndLogOneRecordPerChange) {
  const std::vector<float> v = {1, 0, 0, 0};
  const std::vector<float> w = {0, 1, 0, 0};
  ASSERT_TRUE(db().add("", v, json(R"({"k":1})")).ok());  // the empty id is an id like any other
  ASSERT_TRUE(db().add("b", v, std::nullopt).ok());

  // An update with nothing still needs the id and logs one record.
  ASSERT_TRUE(db().update("", std::nullopt, std::nullopt).ok());
  // Three records: two adds and the update that carried neither a vector nor metadata.
  EXPECT_EQ(log_records(db()), 3u);
  EXPECT_EQ(db().get_entry("")->metadata, json(R"({"k":1})"));

  // Upsert of a present id keeps its slot; without metadata it clears it.
  ASSERT_TRUE(db().upsert("", w, std::nullopt).ok());
  EXPECT_EQ(db().total_slots(), 2u);
  EXPECT_EQ(db().get_entry("")->metadata, std::nullopt);
  // An update with an empty object stores it.
  ASSERT_TRUE(db().update("", std::nullopt, json("{}")).ok());
  EXPECT_EQ(db().get_entry("")->metadata, json("{}"));

  // A delete of an absent id logs nothing; deleting twice is true, then false.
  EXPECT_FALSE(*db().delete_id("nobody"));
  // Five records: two adds, the empty update, the upsert and the update. The delete of an absent
  // id added none.
  EXPECT_EQ(log_records(db()), 5u);
  EXPECT_TRUE(*db().delete_id("b"));
  EXPECT_FALSE(*db().delete_id("b"));
  // The one deleted slot is the one "b" left behind. Its second delete found nothing to delete.
  EXPECT_EQ(db().deleted_count(), 1u);
  // Added again, the id takes a new slot.
  ASSERT_TRUE(db().add("b", w, std::nullopt).ok());
  // The re-added "b" gets slot 2 instead of its old one, so the slot count becomes 3.
  EXPECT_EQ(db().total_slots(), 3u);

  // delete_many: nothing for an empty list, an id repeated counts once, absent ids log nothing.
  const size_t before = log_records(db());
  EXPECT_EQ(*db().delete_many({}), 0u);
  const std::vector<std::string> ids = {"b", "zz", "b", ""};
  // "b" and "" are live; "zz" is absent, and the second "b" is already gone by the time it is
  // reached. That gives a count of 2 and exactly two new records.
  EXPECT_EQ(*db().delete_many(ids), 2u);
  EXPECT_EQ(log_records(db()), before + 2);
  EXPECT_EQ(db().count(nullptr), 0u);

  // Empty batches log and change nothing.
  BatchBuilder empty;
  ASSERT_TRUE(db().add_batch(empty.take()).ok());
  ASSERT_TRUE(db().upsert_batch(empty.take()).ok());
  // Only the two records from delete_many were added, and no slot was taken by the empty batches.
  EXPECT_EQ(log_records(db()), before + 2);
  EXPECT_EQ(db().total_slots(), 3u);
}

TEST_F(DatabaseOpsTest, UpsertBatchUpdatesInPlaceAndInsertsTheLastOfRepeatedIds) {
  ASSERT_TRUE(db().add("a", std::vector<float>{1, 1, 1, 1}, json(R"({"k":1})")).ok());
  BatchBuilder batch;
  batch.item("n", {1, 0, 0, 0}, json(R"({"v":1})"))
      .item("a", {2, 2, 2, 2})
      .item("m", {5, 5, 5, 5})
      .item("n", {3, 0, 0, 0}, json(R"({"v":2})"))
      .item("a", {4, 4, 4, 4}, json(R"({"k":2})"));
  ASSERT_TRUE(db().upsert_batch(batch.take()).ok());
  // One add plus five batch items gives 6 records, although only two new ids were added.
  EXPECT_EQ(log_records(db()), 6u);  // one record per item
  // Of the five items, "n" and "a" each appear twice, so the collection holds three live ids in
  // three slots.
  EXPECT_EQ(db().count(nullptr), 3u);
  EXPECT_EQ(db().total_slots(), 3u);
  EXPECT_EQ(db().get_entry("a")->vector, (std::vector<float>{4, 4, 4, 4}));
  EXPECT_EQ(db().get_entry("a")->metadata, json(R"({"k":2})"));
  EXPECT_EQ(db().get_entry("n")->vector, (std::vector<float>{3, 0, 0, 0}));
  EXPECT_EQ(db().get_entry("n")->metadata, json(R"({"v":2})"));
  // New ids take consecutive slots in the order of their (last) items: m, then n.
  EXPECT_EQ(DatabaseTestPeer::ids(db()), (std::vector<std::string>{"a", "m", "n"}));
  // "a" now holds {"k":2}, so the metadata index must no longer find it under its old value.
  const Filter old_value = Filter::eq("k", JsonValue::unsigned_number(1));
  EXPECT_EQ(db().count(&old_value), 0u);
  expect_invariants(db());
}

TEST_F(DatabaseOpsTest, CountsAndFiltersFollowTheMetadataIndex) {
  const std::vector<float> v = {1, 0, 0, 0};
  ASSERT_TRUE(db().add("x", v, json(R"({"a":1,"b":3})")).ok());
  ASSERT_TRUE(db().add("y", v, json(R"({"a":1,"b":7})")).ok());
  ASSERT_TRUE(db().add("z", v, json(R"({"a":2,"b":9})")).ok());
  ASSERT_TRUE(db().add("none", v, std::nullopt).ok());
  std::vector<Filter> both;
  both.push_back(Filter::eq("a", JsonValue::unsigned_number(1)));
  both.push_back(Filter::gt("b", 5));
  struct Case {
    Filter filter;
    uint64_t count;
  };
  // Worked counts: x and y have a=1, and y and z have b>5, so their And matches y alone. ne on "a"
  // matches only z. An eq against a default JsonValue matches nothing. The filtered search must
  // return exactly as many hits as count.
  const std::vector<Case> cases = {
      {Filter::all(std::move(both)), 1},
      {Filter::eq("a", JsonValue::unsigned_number(1)), 2},
      {Filter::gt("b", 5), 2},
      {Filter::all({}), 0},
      {Filter::eq("missing", JsonValue::unsigned_number(1)), 0},
      {Filter::ne("a", JsonValue::unsigned_number(1)), 1},  // entries without metadata never count
      {Filter::eq("a", JsonValue()), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db().count(&c.filter), c.count);
    auto hits = db().search(v, 10, std::nullopt, &c.filter, std::nullopt);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), c.count);
  }
}

TEST_F(DatabaseOpsTest, StatisticsOfEmptySingleAndAllDeletedCollections) {
  DatabaseStats empty = db().stats();
  // All the integer counters are zero on an empty collection, and summing them checks that with
  // one compare.
  EXPECT_EQ(empty.num_vectors + empty.num_deleted + empty.num_layers + empty.max_degree_layer0 +
                empty.min_degree_layer0 + empty.memory_vectors_bytes + empty.memory_graph_bytes +
                empty.memory_quantized_bytes,
            0u);
  EXPECT_EQ(empty.avg_degree_layer0, 0.0);
  EXPECT_TRUE(empty.uses_brute_force);
  EXPECT_FALSE(empty.uses_quantized_search);

  ASSERT_TRUE(db().add("a", std::vector<float>{1, 2, 3, 4}, std::nullopt).ok());
  DatabaseStats one = db().stats();
  // With one row, the number of layers is the level that row was given plus one.
  EXPECT_EQ(one.num_layers, DatabaseTestPeer::index(db()).level(0) + 1);
  EXPECT_EQ(one.max_degree_layer0, 0u);
  // 4 bytes per float times kDim 4 gives 16 bytes for the single row.
  EXPECT_EQ(one.memory_vectors_bytes, 4 * kDim);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db().add("b" + std::to_string(i), std::vector<float>{1, 0, 0, float(i)}, {}).ok());
  ASSERT_TRUE(db().enable_quantized_search().ok());
  // With six rows the expected quantized size is 8*kDim + 6*kDim, which is 32 + 24 = 56 bytes for
  // kDim 4.
  EXPECT_EQ(db().stats().memory_quantized_bytes, 8 * kDim + 6 * kDim);
  const uint64_t layers = db().stats().num_layers;
  const uint64_t graph_bytes = db().stats().memory_graph_bytes;
  EXPECT_GT(db().stats().min_degree_layer0, 0u);
  for (const std::string& id : db().list_ids()) ASSERT_TRUE(*db().delete_id(id));
  DatabaseStats gone = db().stats();
  EXPECT_EQ(gone.num_vectors, 0u);
  EXPECT_EQ(gone.num_deleted, 6u);
  EXPECT_EQ(gone.avg_degree_layer0, 0.0);
  EXPECT_EQ(gone.min_degree_layer0, 0u);
  EXPECT_EQ(gone.max_degree_layer0, 0u);
  // Deleting every row zeroes the live count and the degree figures. The layer count, the 6*4*4 =
  // 96 vector bytes and the graph bytes keep their values, since deleted slots still occupy space.
  EXPECT_EQ(gone.num_layers, layers);
  EXPECT_EQ(gone.memory_vectors_bytes, 6 * 4 * kDim);
  EXPECT_EQ(gone.memory_graph_bytes, graph_bytes);
  EXPECT_EQ(db().count(nullptr), 0u);

  // Compacting it all away leaves an empty graph and turns quantized search off.
  ASSERT_TRUE(db().compact().ok());
  EXPECT_EQ(db().total_slots(), 0u);
  EXPECT_FALSE(db().quantized_search());
  EXPECT_EQ(db().stats().num_layers, 0u);
}

TEST_F(DatabaseOpsTest, CompactionRenumbersLiveSlotsInOrder) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(db().add("e" + std::to_string(i), std::vector<float>{float(i), 1, 2, 3},
                         json("{\"i\":" + std::to_string(i) + "}")).ok());
  }
  ASSERT_TRUE(db().enable_quantized_search().ok());
  ASSERT_TRUE(*db().delete_id("e2"));
  ASSERT_TRUE(*db().delete_id("e5"));
  ASSERT_TRUE(db().compact().ok());
  // Slots 0–9 held e0–e9. Dropping e2 and e5 leaves 8 slots in the same relative order, so e6
  // moves from slot 6 to slot 4.
  EXPECT_EQ(DatabaseTestPeer::ids(db()),
            (std::vector<std::string>{"e0", "e1", "e3", "e4", "e6", "e7", "e8", "e9"}));
  EXPECT_EQ(db().total_slots(), 8u);
  EXPECT_EQ(db().deleted_count(), 0u);
  EXPECT_TRUE(db().quantized_search());
  EXPECT_EQ(db().get_entry("e6")->vector, (std::vector<float>{6, 1, 2, 3}));
  const Filter six = Filter::eq("i", JsonValue::unsigned_number(6));
  // The filter finds e6 at its new slot, which shows the metadata index was renumbered along with
  // the rows.
  auto hits = db().search(std::vector<float>{0, 0, 0, 0}, 10, std::nullopt, &six, std::nullopt);
  EXPECT_EQ(hit_ids(*hits), std::vector<std::string>{"e6"});
  expect_invariants(db());

  // Nothing deleted: a second compaction changes nothing.
  const auto* rows_before = DatabaseTestPeer::index(db()).vector_store().floats().data();
  ASSERT_TRUE(db().compact().ok());
  // The float buffer has the same address afterwards, which shows that a compaction with nothing
  // deleted rebuilt nothing.
  EXPECT_EQ(DatabaseTestPeer::index(db()).vector_store().floats().data(), rows_before);
}

TEST_F(DatabaseOpsTest, SearchEdgeCases) {
  const std::vector<float> q = {1, 0, 0, 0};
  const Filter any_k = Filter::gte("k", 0);
  // An empty collection answers nothing, with or without a filter; lengths are still checked.
  EXPECT_TRUE(db().search(q, 10, std::nullopt, nullptr, std::nullopt)->empty());
  EXPECT_TRUE(db().search(q, 10, std::nullopt, &any_k, std::nullopt)->empty());
  // The query's length is still checked when there is nothing to search.
  EXPECT_EQ(db().search(std::vector<float>{1}, 10, std::nullopt, nullptr, std::nullopt).error().message(),
            "dimension mismatch: expected 4, got 1");

  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(db().add("v" + std::to_string(i), std::vector<float>{float(i), 0, 0, 0}, json(R"({"k":1})")).ok());
  }
  // k = 0 returns an empty list, with or without a filter, even though six rows are live.
  EXPECT_TRUE(db().search(q, 0, std::nullopt, nullptr, std::nullopt)->empty());
  EXPECT_TRUE(db().search(q, 0, std::nullopt, &any_k, std::nullopt)->empty());

  BatchBuilder three;
  // The first bad row, with 3 floats, is reported before the 1-float row. The ids in the builder
  // play no part in a search.
  three.item("", q).item("", {1, 2, 3}).item("", {1});
  EXPECT_EQ(db().search_many(three.rows(), 3, std::nullopt, nullptr, std::nullopt).error().message(),
            "dimension mismatch: expected 4, got 3");
  BatchBuilder none;
  EXPECT_TRUE(db().search_many(none.rows(), 3, std::nullopt, &any_k, std::nullopt)->empty());
  BatchBuilder queries;
  for (int i = 0; i < 9; ++i) queries.item("", {float(i) - 1, 0.5f, 0, 0});
  for (const Filter* filter : {static_cast<const Filter*>(nullptr), &any_k}) {
    auto zero = db().search_many(queries.rows(), 0, std::nullopt, filter, std::nullopt);
    // With k = 0, search_many still returns one list per query, and every list is empty.
    ASSERT_EQ(zero->size(), 9u);
    for (const auto& hits : *zero) EXPECT_TRUE(hits.empty());
    // Each query's rows equal those of a search of that query alone.
    auto many = db().search_many(queries.rows(), 3, std::nullopt, filter, 2.0f);
    ASSERT_EQ(many->size(), 9u);
    for (int i = 0; i < 9; ++i) {
      auto one = db().search(std::vector<float>{float(i) - 1, 0.5f, 0, 0}, 3, std::nullopt, filter, 2.0f);
      EXPECT_EQ(hit_ids((*many)[i]), hit_ids(*one)) << i;
    }
  }
  // Saturating beam arithmetic: huge k and ef answer every live row and size nothing by them.
  const size_t huge = std::numeric_limits<size_t>::max();
  for (const Filter* filter : {static_cast<const Filter*>(nullptr), &any_k}) {
    EXPECT_EQ(db().search(q, huge, std::nullopt, filter, std::nullopt)->size(), 6u);
    EXPECT_EQ(db().search(q, huge / 4 + 1, huge, filter, std::nullopt)->size(), 6u);
    EXPECT_EQ(db().search_many(queries.rows(), huge, std::nullopt, filter, std::nullopt)->at(8).size(), 6u);
  }
  // A deleted id is never a hit.
  ASSERT_TRUE(*db().delete_id("v1"));
  // After deleting v1, five live rows remain, and a search for 10 must return exactly those five.
  const std::vector<std::string> ids = hit_ids(*db().search(q, 10, std::nullopt, nullptr, std::nullopt));
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "v1"), 0);
}

// The distance bound under the dot product: rows at exactly the bound pass,
// a NaN bound passes nothing, an infinite one everything but NaN distances.
TEST(DatabaseSearchTest, MaxDistanceBounds) {
  TempDir dir;
  auto db = open_db(dir.path(), Metric::DotProduct);
  ASSERT_TRUE(db);
  const std::vector<float> q = {1, 0, 0, 0};
  ASSERT_TRUE(db->add("at", std::vector<float>{-0.5f, 0, 0, 0}, std::nullopt).ok());
  ASSERT_TRUE(db->add("past", std::vector<float>{-0.50001f, 0, 0, 0}, std::nullopt).ok());
  ASSERT_TRUE(db->add("near", std::vector<float>{1, 0, 0, 0}, std::nullopt).ok());
  ASSERT_TRUE(db->add("zero", std::vector<float>{0, 1, 0, 0}, std::nullopt).ok());
  ASSERT_TRUE(db->add("nan", std::vector<float>{kNaN, 0, 0, 0}, json(R"({"k":1})")).ok());
  const Filter all_k = Filter::ne("k", JsonValue::unsigned_number(7));
  struct Case {
    std::optional<float> bound;
    std::set<std::string> want;
  };
  // The expected sets fit a distance equal to minus the dot product. With q = {1,0,0,0}, "at" is
  // at 0.5, "past" at 0.50001, "near" at -1 and "zero" at 0. The bound includes its end: at 0.5
  // "at" passes and "past" does not. The NaN row passes only when there is no bound.
  const std::vector<Case> cases = {
      {0.5f, {"at", "near", "zero"}},
      {0.0f, {"near", "zero"}},
      {kNaN, {}},
      {kInf, {"at", "past", "near", "zero"}},
      {std::nullopt, {"at", "past", "near", "zero", "nan"}},
  };
  for (const Case& c : cases) {
    auto hits = db->search(q, 10, std::nullopt, nullptr, c.bound);
    std::vector<std::string> ids = hit_ids(*hits);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.want);
    // Filtered: only "nan" has metadata, so only it can pass.
    auto filtered = db->search(q, 10, std::nullopt, &all_k, c.bound);
    // Because only "nan" carries metadata, the filtered search returns one hit exactly when the
    // unfiltered set includes "nan".
    EXPECT_EQ(filtered->size(), c.want.contains("nan") ? 1u : 0u);
  }
}

// Hostile rows on the exact scan and the graph: NaN and infinite components,
// huge norms, duplicates. Every search path answers without failing, within k,
// never repeating a row, and with a bound never a NaN distance.
TEST(DatabaseSearchTest, HostileRowsOnEveryPath) {
  for (size_t dim : {size_t{8}, size_t{50'000}}) {  // over 200 live rows of 50,000 floats reach the graph
    SCOPED_TRACE("dim " + std::to_string(dim));
    TempDir dir;
    auto db = open_db(dir.path(), Metric::Cosine, dim, CreateOptions{4, 16, false});
    ASSERT_TRUE(db);
    BatchBuilder batch;
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss;
    for (int i = 0; i < 240; ++i) {
      std::vector<float> v(dim);
      for (float& x : v) x = gauss(rng);
      // Rows are hostile by index mod 10: 1 has a NaN first component, 2 an infinite last one, 3
      // values scaled by 1e30 whose squares exceed the float range, 4 all ones repeated across
      // rows, and 5 the zero vector.
      if (i % 10 == 1) v[0] = kNaN;
      if (i % 10 == 2) v[dim - 1] = kInf;
      if (i % 10 == 3) for (float& x : v) x *= 1e30f;
      if (i % 10 == 4) std::fill(v.begin(), v.end(), 1.0f);  // duplicates
      if (i % 10 == 5) std::fill(v.begin(), v.end(), 0.0f);
      // Odd-numbered rows get {"odd":true}. The filtered searches below must return only those
      // rows.
      batch.item("h" + std::to_string(i), v, json(i % 2 ? R"({"odd":true})" : R"({"odd":false})"));
    }
    ASSERT_TRUE(db->add_batch(batch.take()).ok());
    // 240 rows of dimension 8 stay on the exact scan, while dimension 50,000 puts them on the
    // graph.
    EXPECT_EQ(db->stats().uses_brute_force, dim == 8);
    // Deletes every seventh row, h0 up to h238, which is 35 ids.
    for (int i = 0; i < 240; i += 7) ASSERT_TRUE(*db->delete_id("h" + std::to_string(i)));
    if (dim == 8) {
      ASSERT_TRUE(db->enable_quantized_search().ok());
    }

    BatchBuilder queries;
    for (int i = 0; i < 6; ++i) {
      std::vector<float> v(dim, 1.0f);
      // Queries 0 and 5 are all ones. The others have a NaN component, are all zeros, have a
      // negative infinity, or are filled with 3e38, whose squares overflow float.
      if (i == 1) v[0] = kNaN;
      if (i == 2) std::fill(v.begin(), v.end(), 0.0f);
      if (i == 3) v[1] = -kInf;
      if (i == 4) for (float& x : v) x = 3e38f;
      queries.item("", v);
    }
    const Filter odd = Filter::eq("odd", JsonValue::boolean(true));
    for (const Filter* filter : {static_cast<const Filter*>(nullptr), &odd}) {
      for (std::optional<float> bound : {std::optional<float>(), std::optional<float>(kNaN), std::optional<float>(0.5f)}) {
        // k ranges from 1 up to SIZE_MAX, so the lists are checked against k both below and above
        // the number of live rows.
        for (size_t k : {size_t{1}, size_t{10}, size_t{500}, std::numeric_limits<size_t>::max()}) {
          auto many = db->search_many(queries.rows(), k, std::nullopt, filter, bound);
          ASSERT_TRUE(many.ok());
          for (const auto& hits : *many) {
            EXPECT_LE(hits.size(), k);
            std::set<std::string> seen;
            for (const SearchHit& h : hits) {
              EXPECT_TRUE(seen.insert(h.id).second) << h.id;
              if (bound) { EXPECT_FALSE(std::isnan(h.distance)); }
              if (filter) { EXPECT_EQ(h.metadata, json(R"({"odd":true})")); }
            }
            // A NaN bound lets no distance through, so every list must be empty.
            if (bound && std::isnan(*bound)) { EXPECT_TRUE(hits.empty()); }
          }
        }
      }
    }
  }
}

// Every kind of write, dropped without a save, comes back from the log.
TEST_F(DatabaseOpsTest, EveryWriteIsReplayedAfterADropWithoutSave) {
  ASSERT_TRUE(db().add("a", std::vector<float>{1, 0, 0, 0}, json(R"({"k":1})")).ok());
  ASSERT_TRUE(db().add("b", std::vector<float>{2, 0, 0, 0}, std::nullopt).ok());
  ASSERT_TRUE(db().save().ok());
  ASSERT_TRUE(db().upsert("a", std::vector<float>{1, 1, 0, 0}, json(R"({"k":2})")).ok());
  ASSERT_TRUE(db().upsert("c", std::vector<float>{3, 0, 0, 0}, std::nullopt).ok());
  ASSERT_TRUE(db().update("b", std::vector<float>{2, 2, 0, 0}, json(R"({"u":true})")).ok());
  ASSERT_TRUE(db().update("c", std::nullopt, json("{}")).ok());
  BatchBuilder adds;
  for (int i = 0; i < 140; ++i) adds.item("n" + std::to_string(i), {float(i), 0, 1, 0}, json(R"({"n":1})"));
  ASSERT_TRUE(db().add_batch(adds.take()).ok());
  BatchBuilder upserts;
  upserts.item("a", {9, 9, 9, 9}).item("m", {8, 0, 0, 0}, json(R"({"m":1})")).item("m", {7, 0, 0, 0});
  ASSERT_TRUE(db().upsert_batch(upserts.take()).ok());
  ASSERT_TRUE(*db().delete_id("n3"));
  const std::vector<std::string> doomed = {"n4", "n5", "zz"};
  ASSERT_EQ(*db().delete_many(doomed), 2u);
  // The collection is compacted and then dropped without a save after the one at the start. The
  // reopen must rebuild the exact same entries from the saved files plus the log.
  ASSERT_TRUE(db().compact().ok());

  std::map<std::string, Entry> before;
  for (const std::string& id : db().list_ids()) before[id] = *db().get_entry(id);
  reopen();
  std::map<std::string, Entry> after;
  for (const std::string& id : db().list_ids()) after[id] = *db().get_entry(id);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, e] : before) {
    ASSERT_TRUE(after.contains(id)) << id;
    EXPECT_EQ(after[id].vector, e.vector) << id;
    EXPECT_EQ(after[id].metadata, e.metadata) << id;
  }
  expect_invariants(db());
}

// A failed append, whole or torn, changes nothing in memory and leaves nothing
// to replay, for single and batch writes alike.
TEST_F(DatabaseOpsTest, FailedAppendChangesNothingNowOrAtReplay) {
  const std::vector<float> v = {1, 2, 3, 4};
  struct Case {
    const char* name;
    std::function<Result<void>(Database&)> op;
  };
  const auto batch_of = [&](std::initializer_list<const char*> ids) {
    BatchBuilder b;
    for (const char* id : ids) b.item(id, v, json(R"({"new":1})"));
    return b;
  };
  const std::vector<Case> cases = {
      {"add", [&](Database& d) { return d.add("new", v, std::nullopt); }},
      {"upsert present", [&](Database& d) { return d.upsert("a", v, std::nullopt); }},
      {"upsert new", [&](Database& d) { return d.upsert("new", v, std::nullopt); }},
      {"update", [&](Database& d) { return d.update("a", v, json("{}")); }},
      {"delete",
       [&](Database& d) -> Result<void> {
         auto r = d.delete_id("a");
         if (r.ok()) return {};
         return std::move(r).error();
       }},
      {"add_batch",
       [&](Database& d) {
         auto b = batch_of({"p", "q", "r", "s"});
         return d.add_batch(b.take());
       }},
      {"upsert_batch",
       [&](Database& d) {
         auto b = batch_of({"a", "p", "b", "q"});
         return d.upsert_batch(b.take());
       }},
  };
  for (WriteFaultKind kind : {WriteFaultKind::Fail, WriteFaultKind::Short}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == WriteFaultKind::Fail ? " fail" : " short"));
      TempDir dir;
      auto d = open_db(dir.path());
      ASSERT_TRUE(d);
      ASSERT_TRUE(d->add("a", std::vector<float>{0, 0, 0, 1}, json(R"({"k":1})")).ok());
      ASSERT_TRUE(d->add("b", std::vector<float>{0, 0, 1, 0}, std::nullopt).ok());
      const auto check = [&](const Database& db) {
        EXPECT_EQ(sorted_ids(db), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(db.get_entry("a")->vector, (std::vector<float>{0, 0, 0, 1}));
        EXPECT_EQ(db.get_entry("a")->metadata, json(R"({"k":1})"));
        EXPECT_EQ(db.total_slots(), 2u);
        expect_invariants(db);
      };
      // The first write after this call either fails outright or is written only in part, with
      // ENOSPC.
      set_write_fault_for_testing(WriteFault{kind, 1, ENOSPC});
      auto r = c.op(*d);
      // The fault is cleared before the checks, so the reopen below reads and writes normally.
      clear_io_faults_for_testing();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      check(*d);
      d.reset();
      // The reopen replays the log. A torn record from the failed write must not bring the change
      // back.
      d = open_db(dir.path());
      ASSERT_TRUE(d);
      check(*d);
    }
  }
}

// A batch is all or nothing in memory and in the log, wherever a write fails:
// afterwards, and again after a reopen, either every item is in or none is.
TEST(DatabaseBatchFaultTest, BatchesAreAllOrNothingWhereverTheWriteFails) {
  for (bool upsert : {false, true}) {
    for (WriteFaultKind kind : {WriteFaultKind::Fail, WriteFaultKind::Short}) {
      // The fault lands on the first, second or third write. Each call must still end with either
      // all of the batch or none of it.
      for (uint64_t nth : {1, 2, 3}) {
        SCOPED_TRACE(std::string(upsert ? "upsert_batch" : "add_batch") + " write " + std::to_string(nth) +
                     (kind == WriteFaultKind::Fail ? " fails" : " is torn"));
        TempDir dir;
        auto db = open_db(dir.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->add("a", std::vector<float>{1, 0, 0, 0}, std::nullopt).ok());
        BatchBuilder batch;
        for (const char* id : {"p", "q", "r", "s"}) batch.item(id, {2, 0, 0, 0}, json(R"({"b":1})"));
        if (upsert) batch.item("a", {3, 0, 0, 0});
        set_write_fault_for_testing(WriteFault{kind, nth, ENOSPC});
        auto r = upsert ? db->upsert_batch(batch.take()) : db->add_batch(batch.take());
        clear_io_faults_for_testing();
        const std::vector<std::string> all = {"a", "p", "q", "r", "s"};
        // Whether the call succeeded decides the expected state. "a" takes {3,0,0,0} only when an
        // upsert batch got through.
        const std::vector<std::string> want = r.ok() ? all : std::vector<std::string>{"a"};
        const std::vector<float> a = r.ok() && upsert ? std::vector<float>{3, 0, 0, 0} : std::vector<float>{1, 0, 0, 0};
        // Pass 0 checks memory and then reopens; pass 1 checks the state rebuilt from disk.
        for (int pass = 0; pass < 2; ++pass) {
          EXPECT_EQ(sorted_ids(*db), want) << "pass " << pass;
          EXPECT_EQ(db->get_entry("a")->vector, a) << "pass " << pass;
          db.reset();
          db = open_db(dir.path());
          ASSERT_TRUE(db);
        }
      }
    }
  }
}

// delete_many keeps its per-id records: a failure at the third present id
// leaves the first two deleted and logged, the rest untouched.
TEST_F(DatabaseOpsTest, DeleteManyIsAllOrNothing) {
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(db().add(id, std::vector<float>{1, 0, 0, 0}, std::nullopt).ok());
  const std::vector<std::string> ids = {"a", "zz", "b", "a", "c"};
  for (WriteFaultKind kind : {WriteFaultKind::Fail, WriteFaultKind::Short}) {
    set_write_fault_for_testing(WriteFault{kind, 1, ENOSPC});
    auto r = db().delete_many(ids);
    clear_io_faults_for_testing();
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    // With the first write faulted, the call fails and all four ids stay live, both in memory and
    // after the reopen.
    EXPECT_EQ(sorted_ids(db()), (std::vector<std::string>{"a", "b", "c", "d"}));
    expect_invariants(db());
    reopen();
    EXPECT_EQ(sorted_ids(db()), (std::vector<std::string>{"a", "b", "c", "d"}));
  }
  // A repeated id is deleted and counted once.
  EXPECT_EQ(db().delete_many(ids).value(), 3u);
  reopen();
  EXPECT_EQ(sorted_ids(db()), std::vector<std::string>{"d"});
}

// No write may need slot 0xFFFFFFFF, the "no slot" marker: the refusal comes
// before the log, so nothing is written or changed.
TEST(DatabaseSlotLimitTest, WritesBeyondTheLastSlotAreRefusedBeforeLogging) {
  struct Case {
    uint64_t node_count, wanted;
    bool fits;
  };
  const std::vector<Case> cases = {
      {0xFFFFFFFEu, 1, true},  {0xFFFFFFFEu, 2, false},        {0xFFFFFFFFu, 0, true},
      {0xFFFFFFFFu, 1, false}, {0, 0xFFFFFFFFu, true},         {0, 0x100000000u, false},
      {1, ~uint64_t{0}, false}, {0x100000000u, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(new_slots_fit(c.node_count, c.wanted), c.fits) << c.node_count << " + " << c.wanted;

  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  const std::vector<float> v = {1, 2, 3, 4};
  // With a limit of 3 and "a" and "b" using two slots, only one new slot is left.
  set_slot_limit_for_testing(3);
  ASSERT_TRUE(db->add("a", v, std::nullopt).ok());
  ASSERT_TRUE(db->add("b", v, std::nullopt).ok());
  BatchBuilder two;
  two.item("c", v).item("d", v);
  BatchBuilder present_and_two_new;
  // "a" is present and needs no slot, and the repeated "c" counts once. The batch still needs two
  // new slots for c and d, so it is refused.
  present_and_two_new.item("a", v).item("c", v).item("d", v).item("c", v);
  const std::vector<std::function<Result<void>()>> refused = {
      [&] { return db->add_batch(two.take()); },
      [&] { return db->upsert_batch(present_and_two_new.take()); },
  };
  for (const auto& op : refused) {
    EXPECT_EQ(op().error().kind(), ErrorKind::Io);
    // Both refusals came before the log, so it still holds just the two adds.
    EXPECT_EQ(log_records(*db), 2u);
  }
  // Room for one more; upserts of present ids need none.
  ASSERT_TRUE(db->upsert("c", v, std::nullopt).ok());
  // The upsert of "c" took the last slot. The add of "d" must then fail with a message starting
  // "io error: collection is full", and rfind at position 0 is a prefix test.
  EXPECT_EQ(error_of(db->add("d", v, std::nullopt)).rfind("io error: collection is full", 0), 0u);
  EXPECT_EQ(db->upsert("d", v, std::nullopt).error().kind(), ErrorKind::Io);
  EXPECT_EQ(log_records(*db), 3u);
  ASSERT_TRUE(db->upsert("a", std::vector<float>{4, 3, 2, 1}, std::nullopt).ok());
  BatchBuilder present;
  present.item("b", v).item("c", v);
  ASSERT_TRUE(db->upsert_batch(present.take()).ok());
  set_slot_limit_for_testing(0);
  EXPECT_EQ(sorted_ids(*db), (std::vector<std::string>{"a", "b", "c"}));
  expect_invariants(*db);
}

}  // namespace
}  // namespace lumra::engine
