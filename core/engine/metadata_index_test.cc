#include "core/engine/metadata_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/util/check.h"

namespace lumra::engine {
namespace {

using J = JsonValue;
using Column = std::vector<std::optional<J>>;

J obj(JsonValue::Object members) { return J::object(std::move(members)); }
J u(uint64_t v) { return J::unsigned_number(v); }
J f(double v) { return J::float_number(v); }
J s(const char* v) { return J::string(v); }

std::set<uint32_t> sorted(const SlotSet& set) { return std::set<uint32_t>(set.begin(), set.end()); }

class SlotSetTest : public ::testing::Test {};

TEST_F(SlotSetTest, AgreesWithAModelThroughGrowthAndShrinking) {
  std::mt19937 rng(7);
  SlotSet set;
  std::set<uint32_t> model;
  // Insert-heavy, then erase-heavy phases push the table through its growth
  // and its shrinking, with dense and sparse slot numbers.
  for (int phase = 0; phase < 6; ++phase) {
    const bool growing = phase % 2 == 0;
    const uint32_t range = phase < 2 ? 3000 : 1u << 30;
    for (int step = 0; step < 4000; ++step) {
      const bool insert = (rng() % 4 != 0) == growing;
      uint32_t slot = rng() % range;
      if (insert || model.empty()) {
        ASSERT_EQ(set.insert(slot), model.insert(slot).second);
      } else {
        // Mostly members, sometimes a miss.
        auto it = model.lower_bound(slot);
        if (it != model.end() && rng() % 8 != 0) slot = *it;
        ASSERT_EQ(set.erase(slot), model.erase(slot) == 1);
      }
    }
    ASSERT_EQ(set.size(), model.size());
    ASSERT_EQ(sorted(set), model);
    for (uint32_t slot : model) ASSERT_TRUE(set.contains(slot));
  }
  while (!model.empty()) {
    ASSERT_TRUE(set.erase(*model.begin()));
    model.erase(model.begin());
    ASSERT_EQ(sorted(set), model);
  }
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(0));
}

// Added as one list: repeats, members already there and the table's growth
// count as for inserts one at a time.
TEST_F(SlotSetTest, InsertAllAgreesWithInsertingOneByOne) {
  std::mt19937 rng(11);
  SlotSet set, one_by_one;
  for (uint32_t slot : {5u, 9u}) {
    set.insert(slot);
    one_by_one.insert(slot);
  }
  for (const size_t count : {0, 1, 3, 500, 20000}) {
    std::vector<uint32_t> slots(count);
    for (uint32_t& slot : slots) slot = rng() % (count + 10);
    set.insert_all(slots);
    for (uint32_t slot : slots) one_by_one.insert(slot);
    ASSERT_EQ(set.size(), one_by_one.size()) << count;
    ASSERT_EQ(sorted(set), sorted(one_by_one)) << count;
  }
  EXPECT_THROW(set.insert_all(std::vector<uint32_t>{1, 0xFFFFFFFFu}), InternalFailure);
}

TEST_F(SlotSetTest, CopiesAreIndependentAndMovesLeaveEmpty) {
  SlotSet a;
  for (uint32_t slot = 0; slot < 100; ++slot) a.insert(slot * 3);
  SlotSet b = a;
  EXPECT_EQ(a, b);
  b.erase(3);
  EXPECT_TRUE(a.contains(3));
  EXPECT_FALSE(a == b);
  SlotSet c = std::move(a);
  EXPECT_EQ(c.size(), 100u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_FALSE(a.contains(3));
  EXPECT_TRUE(a.insert(5));
  EXPECT_THROW(c.insert(0xFFFFFFFFu), InternalFailure);
}

class MetadataIndexTest : public ::testing::Test {
 protected:
  // Slot 0 holds every kind; 3 holds the float 1.0 beside the integer 1 of 0
  // and 1; 4 to 6 hold absent, non-object and empty metadata.
  void SetUp() override {
    column_ = {
        obj({{"a", u(1)},
             {"b", J::array({u(1)})},
             {"c", J::null()},
             {"d", obj({{"x", u(1)}})},
             {"e", s("s")},
             {"f", J::boolean(true)}}),
        obj({{"a", u(1)}, {"e", s("t")}, {"g", f(-0.0)}, {"h", u(3)}}),
        obj({{"a", u(2)}, {"g", f(0.0)}, {"h", u(1)}}),
        obj({{"a", f(1.0)}}),
        std::nullopt,
        s("a"),
        obj({}),
    };
    index_.rebuild(column_, {});
  }

  Column column_;
  MetadataIndex index_;
};

TEST_F(MetadataIndexTest, IndexesOnlyScalarTopLevelFields) {
  MetadataIndex one;
  one.add(0, column_[0]);
  EXPECT_EQ(one.field_count(), 3u);  // a, e, f
  for (const char* field : {"b", "c", "d", "x"}) EXPECT_EQ(one.value_count(field), 0u) << field;
  one.add(4, column_[4]);
  one.add(5, column_[5]);
  EXPECT_EQ(one.field_count(), 3u);
}

TEST_F(MetadataIndexTest, CandidatesTable) {
  struct Case {
    const char* name;
    Filter filter;
    std::optional<std::set<uint32_t>> expected;  // nullopt: no answer
  };
  const std::set<uint32_t> none;
  const Case cases[] = {
      {"eq int", Filter::eq("a", u(1)), std::set<uint32_t>{0, 1}},
      {"eq float keeps representation", Filter::eq("a", f(1.0)), std::set<uint32_t>{3}},
      {"eq string", Filter::eq("e", s("s")), std::set<uint32_t>{0}},
      {"eq bool", Filter::eq("f", J::boolean(true)), std::set<uint32_t>{0}},
      {"eq 0.0 finds -0.0", Filter::eq("g", f(0.0)), std::set<uint32_t>{1, 2}},
      {"eq -0.0 finds 0.0", Filter::eq("g", f(-0.0)), std::set<uint32_t>{1, 2}},
      {"eq float 1.0 misses int 1", Filter::eq("h", f(1.0)), none},
      {"eq array", Filter::eq("b", J::array({u(1)})), none},
      {"eq null", Filter::eq("c", J::null()), none},
      {"eq object", Filter::eq("d", obj({{"x", u(1)}})), none},
      {"eq unknown field", Filter::eq("zz", u(1)), none},
      {"eq unknown value", Filter::eq("a", u(9)), none},
      {"in with duplicates", Filter::in("a", {u(1), u(1), u(2)}), std::set<uint32_t>{0, 1, 2}},
      {"in skips unindexable members", Filter::in("a", {J::null(), J::array({u(1)}), u(2)}),
       std::set<uint32_t>{2}},
      {"in empty", Filter::in("a", {}), none},
      {"in unknown field", Filter::in("zz", {u(1)}), none},
      {"and empty", Filter::all({}), none},
      {"and eq+gt answers eq", Filter::all({Filter::eq("a", u(1)), Filter::gt("h", 2.0)}),
       std::set<uint32_t>{0, 1}},
      {"and gt then eq", Filter::all({Filter::gt("h", 2.0), Filter::eq("a", u(2))}), std::set<uint32_t>{2}},
      {"and gt+lt", Filter::all({Filter::gt("h", 0.0), Filter::lt("h", 5.0)}), std::nullopt},
      {"and intersects",
       Filter::all({Filter::eq("a", u(1)), Filter::in("e", {s("t"), s("s")}), Filter::eq("h", u(3))}),
       std::set<uint32_t>{1}},
      {"and disjoint", Filter::all({Filter::eq("a", u(1)), Filter::eq("a", u(2))}), none},
      {"and holding an empty and", Filter::all({Filter::all({}), Filter::gt("h", 0.0)}), none},
      {"ne", Filter::ne("a", u(1)), std::nullopt},
      {"gte", Filter::gte("a", 1.0), std::nullopt},
      {"lte", Filter::lte("a", 1.0), std::nullopt},
      {"or", Filter::any({Filter::eq("a", u(1))}), std::nullopt},
  };
  for (const Case& c : cases) {
    // The view a search reads gives the same answer as the copy.
    const CandidateView view = index_.candidate_view(c.filter);
    CandidateSet got = index_.candidates(c.filter);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    ASSERT_EQ(view.get() != nullptr, c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(sorted(*got), *c.expected) << c.name;
      EXPECT_EQ(sorted(*view.get()), *c.expected) << c.name;
    }
  }
}

// An equality's view is the stored set itself, not a copy made per query (so
// it follows a later write, which a search's read lock rules out), also
// through a conjunction whose other members give no answer; the copy stays
// as it was.
TEST_F(MetadataIndexTest, AnEqualityViewBorrowsTheStoredSet) {
  MetadataIndex index;
  for (uint32_t slot = 0; slot < 3; ++slot) index.add(slot, obj({{"k", u(1)}}));
  for (const Filter& filter : {Filter::eq("k", u(1)), Filter::all({Filter::eq("k", u(1)), Filter::gt("k", 0.0)})}) {
    const uint32_t added = 100 + static_cast<uint32_t>(index.candidates(filter)->size());
    const CandidateView view = index.candidate_view(filter);
    const CandidateSet copy = index.candidates(filter);
    index.add(added, obj({{"k", u(1)}}));
    EXPECT_TRUE(view.get()->contains(added));
    EXPECT_FALSE(copy->contains(added));
  }
}

TEST_F(MetadataIndexTest, RemovingTheLastSlotDropsValueAndField) {
  MetadataIndex index;
  std::optional<J> md = obj({{"k", u(1)}, {"v", s("x")}});
  index.add(4, md);
  index.add(4, md);
  index.add(5, obj({{"k", u(1)}}));
  EXPECT_EQ(index.candidates(Filter::eq("k", u(1)))->size(), 2u);
  index.remove(4, md);
  EXPECT_EQ(sorted(*index.candidates(Filter::eq("k", u(1)))), (std::set<uint32_t>{5}));
  EXPECT_EQ(index.field_count(), 1u);  // v went with its last slot
  index.remove(4, md);                 // already gone: nothing happens
  index.remove(5, obj({{"k", u(1)}, {"zz", u(1)}}));
  EXPECT_EQ(index.field_count(), 0u);
  CandidateSet after = index.candidates(Filter::eq("k", u(1)));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

// A NaN equals nothing, so it is not indexed: many slots holding one leave no
// entries behind (each used to add one more to a single hash chain), and the
// slot's other fields are indexed as usual.
TEST_F(MetadataIndexTest, NaNValuesAreNotIndexed) {
  MetadataIndex index;
  const double nan = std::nan("");
  for (uint32_t slot = 0; slot < 1000; ++slot) index.add(slot, obj({{"k", u(1)}, {"x", f(nan)}}));
  EXPECT_EQ(index.value_count("x"), 0u);
  EXPECT_EQ(index.candidates(Filter::eq("k", u(1)))->size(), 1000u);
  EXPECT_TRUE(index.candidates(Filter::eq("x", f(nan)))->empty());
  EXPECT_TRUE(index.candidates(Filter::in("x", {f(nan), f(nan)}))->empty());
  for (uint32_t slot = 0; slot < 1000; ++slot) index.remove(slot, obj({{"k", u(1)}, {"x", f(nan)}}));
  EXPECT_EQ(index.field_count(), 0u);
}

TEST_F(MetadataIndexTest, RebuildSkipsDeletedSlotsAndForgetsEarlierContents) {
  MetadataIndex index;
  index.add(40, obj({{"old", u(1)}}));
  index.rebuild(column_, {3, 0});
  EXPECT_EQ(index.value_count("old"), 0u);
  EXPECT_EQ(sorted(*index.candidates(Filter::eq("a", u(1)))), (std::set<uint32_t>{1}));
  EXPECT_TRUE(index.candidates(Filter::eq("a", f(1.0)))->empty());
  EXPECT_EQ(index.value_count("a"), 2u);  // 1 and 2; slot 3's 1.0 was skipped
}

// The model answer for Eq(field, value): the live slots whose object metadata
// holds an equal scalar under field.
std::set<uint32_t> model_eq(const Column& column, const std::unordered_set<uint32_t>& deleted,
                            const std::string& field, const J& value) {
  std::set<uint32_t> out;
  if (!value.is_scalar()) return out;
  for (uint32_t slot = 0; slot < column.size(); ++slot) {
    if (deleted.contains(slot) || !column[slot]) continue;
    const J* v = column[slot]->find(field);
    if (v != nullptr && *v == value) out.insert(slot);
  }
  return out;
}

TEST_F(MetadataIndexTest, RandomWritesMatchARebuildOfTheColumn) {
  const std::vector<std::string> fields = {"a", "b", "c", "zz"};
  const std::vector<J> values = {u(0),      u(1),      u(2),     f(1.0),           f(0.0),
                                 f(-0.0),   s(""),     s("x"),   s("y"),           J::boolean(true),
                                 J::boolean(false), J::null(), J::array({u(1)}), obj({{"a", u(1)}})};
  std::mt19937 rng(2024);
  auto random_metadata = [&]() -> std::optional<J> {
    switch (rng() % 8) {
      case 0: return std::nullopt;
      case 1: return values[rng() % values.size()];  // not an object
      default: {
        JsonValue::Object members;
        for (size_t k = 0; k < 3; ++k) {
          if (rng() % 2) members.emplace_back(fields[k], values[rng() % values.size()]);
        }
        return obj(std::move(members));
      }
    }
  };

  Column column;
  std::unordered_set<uint32_t> deleted;
  std::vector<uint32_t> live;
  MetadataIndex index;
  MetadataIndex rebuilt;
  auto check = [&](int step) {
    rebuilt.rebuild(column, deleted);
    size_t model_fields = 0;
    for (const std::string& field : fields) {
      std::vector<J> distinct;
      for (const J& v : values) {
        std::set<uint32_t> want = model_eq(column, deleted, field, v);
        CandidateSet got = index.candidates(Filter::eq(field, v));
        CandidateSet again = rebuilt.candidates(Filter::eq(field, v));
        ASSERT_TRUE(got && again);
        ASSERT_EQ(sorted(*got), want) << "step " << step << " field " << field;
        ASSERT_EQ(sorted(*again), want) << "step " << step << " field " << field;
        if (!want.empty() && std::find(distinct.begin(), distinct.end(), v) == distinct.end()) {
          distinct.push_back(v);
        }
      }
      // No value entry outlives its last slot, no field its last value.
      ASSERT_EQ(index.value_count(field), distinct.size()) << "step " << step << " field " << field;
      ASSERT_EQ(rebuilt.value_count(field), distinct.size()) << "step " << step << " field " << field;
      model_fields += distinct.empty() ? 0 : 1;
    }
    ASSERT_EQ(index.field_count(), model_fields) << "step " << step;
    ASSERT_EQ(rebuilt.field_count(), model_fields) << "step " << step;
  };

  // Weights: add 3, replace 3, delete 1, clear 1, repeated add 1.
  const uint32_t ops[] = {0, 0, 0, 1, 1, 1, 2, 3, 4};
  for (int step = 0; step < 4000; ++step) {
    uint32_t op = live.empty() ? 0 : ops[rng() % 9];
    if (op == 0) {
      uint32_t slot = static_cast<uint32_t>(column.size());
      column.push_back(random_metadata());
      index.add(slot, column[slot]);
      live.push_back(slot);
    } else {
      size_t pick = rng() % live.size();
      uint32_t slot = live[pick];
      switch (op) {
        case 1: {  // replace the metadata, as upsert and update do
          std::optional<J> md = random_metadata();
          index.remove(slot, column[slot]);
          index.add(slot, md);
          column[slot] = std::move(md);
          break;
        }
        case 2:  // delete; the stale column entry must not come back on rebuild
          index.remove(slot, column[slot]);
          deleted.insert(slot);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
          break;
        case 3:  // clear
          index.remove(slot, column[slot]);
          column[slot] = std::nullopt;
          break;
        default:  // a repeated add, as a replayed log can give
          index.add(slot, column[slot]);
          break;
      }
    }
    if (step % 20 == 0) {
      check(step);
      if (HasFatalFailure()) return;
    }
  }
  check(4000);
}

}  // namespace
}  // namespace lumra::engine
