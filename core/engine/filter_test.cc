/*
 * Checks Filter::matches in four ways: a table of metadata and filter pairs run through both
 * overloads; the same table matched with heap allocations counted; In filters over lists of many
 * lengths compared with a plain walk using JsonValue equality; and one In list of 200000 members.
 * A last test checks that an accessor of the wrong kind throws InternalFailure. Allocations are
 * counted by replacing the global operator new family. The count is per thread and grows only
 * while g_counting is set, so building cases and filters outside that window is never counted.
 */
#include "core/engine/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/json_writer.h"
#include "core/util/check.h"

namespace {

// Counts heap allocations on this thread while armed, to show that matching
// allocates nothing.
thread_local bool g_counting = false;
// Reset to zero by the test before counting is armed; it is only read after counting is disarmed.
thread_local size_t g_allocations = 0;

}  // namespace

// The whole non-aligned family is replaced, so every allocation and release
// in the program pairs up under one allocator.
static void* counted_alloc(std::size_t n) noexcept {
  // The flag is checked on each request, so nothing that allocates while the flag is off is
  // counted.
  if (g_counting) ++g_allocations;
  // A zero-byte request asks malloc for one byte, so malloc returning null for size 0 cannot
  // become a bad_alloc in the throwing operator new.
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n) {
  // Only a null result means failure, and that is turned into the standard exception.
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
// The array form goes through the scalar form, so each array allocation is counted exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
// Every delete form frees with std::free to match the malloc above; the size and nothrow arguments
// are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace lumra::engine {
namespace {

using J = JsonValue;

// One-letter builders keep each table row on one line; u, i and f give three number
// representations that equality keeps apart.
J obj(JsonValue::Object members) { return J::object(std::move(members)); }
J u(uint64_t v) { return J::unsigned_number(v); }
J i(int64_t v) { return J::integer(v); }
J f(double v) { return J::float_number(v); }
J s(const char* v) { return J::string(v); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2^53 is the first power of two above which doubles skip integers. 2^53+1 lies halfway between
// 2^53 and 2^53+2, so widening it rounds to 2^53.
const uint64_t k2p53 = uint64_t{1} << 53;

// A metadata value of nullopt stands for absent metadata; name labels a failing row in the test
// output.
struct MatchCase {
  const char* name;
  std::optional<J> metadata;
  Filter filter;
  bool expected;
};

class FilterTest : public ::testing::Test {
 protected:
  static std::vector<MatchCase> cases() {
    std::vector<MatchCase> c;
    auto add = [&](const char* name, std::optional<J> md, Filter flt, bool want) {
      c.push_back({name, std::move(md), std::move(flt), want});
    };
    // Number representations stay apart under equality, meet under widening.
    add("int 5 eq int 5", obj({{"n", u(5)}}), Filter::eq("n", u(5)), true);
    // Equality never converts between representations: unsigned 5 and float 5.0 are different
    // values.
    add("int 5 eq float 5.0", obj({{"n", u(5)}}), Filter::eq("n", f(5.0)), false);
    add("float 5.0 eq int 5", obj({{"n", f(5.0)}}), Filter::eq("n", u(5)), false);
    // Range bounds compare after widening, so unsigned 5 becomes 5.0. That meets gte and lte but
    // fails gt and lt.
    add("int 5 gte 5.0", obj({{"n", u(5)}}), Filter::gte("n", 5.0), true);
    add("int 5 gt 5.0", obj({{"n", u(5)}}), Filter::gt("n", 5.0), false);
    add("int 5 lt 5.0", obj({{"n", u(5)}}), Filter::lt("n", 5.0), false);
    add("int 5 lte 5.0", obj({{"n", u(5)}}), Filter::lte("n", 5.0), true);
    // Floats -0.0 and 0.0 count as equal, yet -0.0 still differs from the unsigned 0 on the next
    // row.
    add("-0.0 eq 0.0", obj({{"x", f(-0.0)}}), Filter::eq("x", f(0.0)), true);
    add("-0.0 eq int 0", obj({{"x", f(-0.0)}}), Filter::eq("x", u(0)), false);
    add("negative -3 lt -2.5", obj({{"x", i(-3)}}), Filter::lt("x", -2.5), true);
    add("negative -3 eq unsigned-looking 3", obj({{"x", i(-3)}}), Filter::eq("x", u(3)), false);
    add("true eq int 1", obj({{"f", J::boolean(true)}}), Filter::eq("f", u(1)), false);
    add("true eq true", obj({{"f", J::boolean(true)}}), Filter::eq("f", J::boolean(true)), true);
    add("null eq null", obj({{"x", J::null()}}), Filter::eq("x", J::null()), true);
    add("missing eq null", obj({}), Filter::eq("x", J::null()), false);
    // Nested values compare whole.
    add("array eq equal array", obj({{"t", J::array({u(1), u(2)})}}), Filter::eq("t", J::array({u(1), u(2)})), true);
    add("array eq reordered array", obj({{"t", J::array({u(1), u(2)})}}), Filter::eq("t", J::array({u(2), u(1)})), false);
    add("object eq equal object", obj({{"o", obj({{"a", u(1)}})}}), Filter::eq("o", obj({{"a", u(1)}})), true);
    // No path syntax: a dotted name is one top-level key.
    add("dotted key vs nested", obj({{"a", obj({{"b", u(1)}})}}), Filter::eq("a.b", u(1)), false);
    add("dotted key vs dotted", obj({{"a.b", u(1)}}), Filter::eq("a.b", u(1)), true);
    // Ne.
    add("ne on empty object", obj({}), Filter::ne("x", u(1)), true);
    add("ne without the field", obj({{"y", u(1)}}), Filter::ne("x", u(1)), true);
    add("ne on another value", obj({{"x", u(2)}}), Filter::ne("x", u(1)), true);
    add("ne on an equal value", obj({{"x", u(1)}}), Filter::ne("x", u(1)), false);
    // Absent metadata makes Ne false even though the field is missing, unlike the empty object two
    // rows above.
    add("ne on absent metadata", std::nullopt, Filter::ne("x", u(1)), false);
    // In.
    add("in empty list", obj({{"x", u(2)}}), Filter::in("x", {}), false);
    add("in 1,2 holds int 2", obj({{"x", u(2)}}), Filter::in("x", {u(1), u(2)}), true);
    add("in 1,2 holds float 2.0", obj({{"x", f(2.0)}}), Filter::in("x", {u(1), u(2)}), false);
    add("in without the field", obj({{"y", u(2)}}), Filter::in("y2", {u(2)}), false);
    // Ranges accept numbers only.
    add("gt on numeric string", obj({{"x", s("5")}}), Filter::gt("x", 3.0), false);
    add("gt on true", obj({{"x", J::boolean(true)}}), Filter::gt("x", 0.0), false);
    add("gt on null", obj({{"x", J::null()}}), Filter::gt("x", -1.0), false);
    add("gt without the field", obj({}), Filter::gt("x", -1.0), false);
    // Traced: 2^53+1 widens to 2^53, which is not greater than the bound 2^53 (false on this row)
    // but is equal to it (true on the next row).
    add("2^53+1 gt 2^53", obj({{"x", u(k2p53 + 1)}}), Filter::gt("x", static_cast<double>(k2p53)), false);
    add("2^53+1 gte 2^53", obj({{"x", u(k2p53 + 1)}}), Filter::gte("x", static_cast<double>(k2p53)), true);
    // Every comparison with NaN is false, so all four range kinds reject the value 1.
    add("gt NaN", obj({{"x", u(1)}}), Filter::gt("x", kNaN), false);
    add("gte NaN", obj({{"x", u(1)}}), Filter::gte("x", kNaN), false);
    add("lt NaN", obj({{"x", u(1)}}), Filter::lt("x", kNaN), false);
    add("lte NaN", obj({{"x", u(1)}}), Filter::lte("x", kNaN), false);
    add("lt infinity", obj({{"x", f(1e308)}}), Filter::lt("x", INFINITY), true);
    // And / Or.
    add("empty and on empty object", obj({}), Filter::all({}), true);
    // An empty And holds for any object, but absent metadata still fails it.
    add("empty and on absent", std::nullopt, Filter::all({}), false);
    add("empty or", obj({{"x", u(1)}}), Filter::any({}), false);
    add("and all hold", obj({{"x", u(1)}, {"y", u(7)}}), Filter::all({Filter::eq("x", u(1)), Filter::gt("y", 6.5)}),
        true);
    add("and one fails", obj({{"x", u(1)}, {"y", u(7)}}), Filter::all({Filter::eq("x", u(1)), Filter::gt("y", 7.0)}),
        false);
    add("or second holds", obj({{"x", u(1)}}), Filter::any({Filter::eq("x", u(9)), Filter::eq("x", u(1))}), true);
    add("or none holds", obj({{"x", u(1)}}), Filter::any({Filter::eq("x", u(9)), Filter::ne("x", u(1))}), false);
    // Non-object metadata satisfies nothing, not even Ne or an empty And.
    for (J md : {J::array({u(1)}), s("x"), J::null(), u(1)}) {
      add("non-object ne", md, Filter::ne("x", u(1)), false);
      add("non-object empty and", md, Filter::all({}), false);
    }
    return c;
  }
};

TEST_F(FilterTest, MatchesTable) {
  for (const MatchCase& c : cases()) {
    EXPECT_EQ(c.filter.matches(c.metadata), c.expected) << c.name;
    // Repeats the same case through the pointer overload, with null standing for absent metadata.
    const J* p = c.metadata ? &*c.metadata : nullptr;
    EXPECT_EQ(c.filter.matches(p), c.expected) << c.name << " (pointer form)";
  }
}

TEST_F(FilterTest, MatchingAllocatesNothing) {
  // The cases are built before counting is armed, so only the matching loop is counted.
  std::vector<MatchCase> all = cases();
  g_allocations = 0;
  g_counting = true;
  size_t hits = 0;
  for (const MatchCase& c : all) hits += c.filter.matches(c.metadata) ? 1 : 0;
  g_counting = false;
  // Requiring some hits makes sure the counted run included successful matches, not just early
  // rejections.
  EXPECT_GT(hits, 0u);
  EXPECT_EQ(g_allocations, 0u);
}

// Values of every kind and representation, with the near-misses equality
// must keep apart: 2 and 2.0 and -2, 0.0 and -0.0, "1" and 1 and true, NaN.
std::vector<J> mixed_values() {
  // The pool holds 26 values. Stepping by 3 through 26 values reaches every one before repeating,
  // since 3 and 26 share no factor.
  return {u(0), u(1), u(2), u(k2p53 + 1), u(UINT64_MAX), i(-2), i(INT64_MIN), f(0.0), f(-0.0), f(2.0), f(-2.0),
          f(kNaN), f(INFINITY), f(0.1), s(""), s("1"), s("a"), s("\xc3\xa9"), J::boolean(true),
          J::boolean(false), J::null(), J::array({}), J::array({u(1)}), J::array({f(1.0)}), obj({}),
          obj({{"a", u(1)}})};
}

// A hashed $in list answers exactly as a walk of the list: every member of a
// mixed pool against lists of every length around the point where hashing
// starts, with repeats.
TEST_F(FilterTest, InAgreesWithAWalkOfItsValuesForEveryKind) {
  const std::vector<J> pool = mixed_values();
  // Lengths run from 0 to 52. Length 26 holds each pool member once, and longer lists repeat
  // members, so duplicates reach the In filter.
  for (size_t len = 0; len <= 2 * pool.size(); ++len) {
    for (size_t offset : {size_t{0}, size_t{5}, size_t{11}}) {
      std::vector<J> values;
      for (size_t k = 0; k < len; ++k) values.push_back(pool[(offset + 3 * k) % pool.size()]);
      const Filter in = Filter::in("x", values);
      for (const J& stored : pool) {
        // The expected answer uses JsonValue's operator== directly, so NaN, -0.0 and the other
        // near-misses get whatever that equality gives.
        const bool walked = std::any_of(values.begin(), values.end(), [&](const J& v) { return stored == v; });
        EXPECT_EQ(in.matches(obj({{"x", stored}})), walked)
            << "length " << len << " offset " << offset << " stored " << to_json(stored);
      }
    }
  }
}

// A long $in list is matched by lookup, not by a walk; what it matches is what
// a walk over the values would (its cost for any length is an engine_bench figure).
TEST_F(FilterTest, LongInListMatchesExactlyItsValues) {
  std::vector<J> values;
  // The list holds the even numbers 0 through 399998.
  for (size_t k = 0; k < 200000; ++k) values.push_back(u(k * 2));
  const Filter in = Filter::in("x", std::move(values));
  for (size_t k = 0; k < 2000; ++k) {
    // The multiplier spreads the probes over the range. For example, k=1 gives 7919, which is odd
    // and not matched, and k=2 gives 15838, which is even and matched.
    const uint64_t x = k * 7919 % 400000;
    EXPECT_EQ(in.matches(obj({{"x", u(x)}})), x % 2 == 0 && x < 400000) << x;
  }
  // 2.5 is a float, never equal to any unsigned member of the list.
  EXPECT_FALSE(in.matches(obj({{"x", f(2.5)}})));
}

TEST_F(FilterTest, AccessorsOfAnotherKindAreInternalFailures) {
  Filter in = Filter::in("tag", {s("a"), s("b")});
  EXPECT_EQ(in.kind(), Filter::Kind::In);
  EXPECT_EQ(in.field(), "tag");
  EXPECT_EQ(in.values().size(), 2u);
  // bound() and value() belong to other kinds, so on an In filter each throws instead of returning
  // a default.
  EXPECT_THROW(in.bound(), InternalFailure);
  EXPECT_THROW(in.value(), InternalFailure);

  std::vector<Filter> members;
  members.push_back(Filter::lte("n", 2.5));
  Filter both = Filter::all(std::move(members));
  // Members keep their given order, so at(0) is the Lte filter with its 2.5 bound.
  EXPECT_EQ(both.members().at(0).bound(), 2.5);
  EXPECT_THROW(both.field(), InternalFailure);
}

}  // namespace
}  // namespace lumra::engine
