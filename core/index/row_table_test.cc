/*
 * Checks RowTable against plain vectors of rows, which the table reads through row_of. One test
 * covers which values count as equal and that such rows hash alike; the other covers find after
 * inserts, removals and hand-overs of a kept slot.
 */
#include "core/index/row_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace lumra::index {
namespace {

TEST(RowTableTest, ValuesEqualAcrossZeroSignsAndNaNBitsOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Negated, so its bits differ from nan's at least in the sign; equal and hash must still treat
  // both as one value.
  const float other_nan = -std::numeric_limits<float>::signaling_NaN();
  struct Case {
    std::vector<float> a, b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{{{0.0f, 1.0f}, {-0.0f, 1.0f}, true},
                                         {{nan, 2.0f}, {other_nan, 2.0f}, true},
                                         {{1.0f, 2.0f}, {1.0f, std::nextafter(2.0f, 3.0f)}, false},
                                         {{1.0f, 2.0f}, {2.0f, 1.0f}, false},
                                         {{INFINITY}, {INFINITY}, true},
                                         {{INFINITY}, {-INFINITY}, false}}) {
    EXPECT_EQ(RowTable::equal(c.a, c.b), c.equal);
    if (c.equal) {
      EXPECT_EQ(RowTable::hash(c.a), RowTable::hash(c.b));
    }
  }
}

TEST(RowTableTest, FindsEveryKeptSlotThroughInsertsAndRemovals) {
  // Many rows in a small key space, so that runs of cells collide and the
  // removals shift cells back across them.
  std::mt19937 gen(3);
  std::vector<std::vector<float>> rows(3000);
  // Only 5000 first values for 3000 rows, so many rows repeat a stored value and find must give
  // the first copy's slot.
  for (auto& r : rows) r = {static_cast<float>(gen() % 5000), 1.0f};
  const auto row_of = [&](uint32_t s) { return std::span<const float>(rows[s]); };
  RowTable table;
  std::vector<uint32_t> kept_for(rows.size(), RowTable::kNone);  // the slot the table should give each row
  const auto find = [&](uint32_t s) { return table.find(RowTable::hash(rows[s]), rows[s], row_of); };
  for (uint32_t s = 0; s < rows.size(); ++s) {
    const uint32_t found = find(s);
    if (found == RowTable::kNone) {
      table.insert(RowTable::hash(rows[s]), s);
      kept_for[s] = s;
    } else {
      kept_for[s] = found;
      EXPECT_EQ(rows[found], rows[s]);
    }
  }
  // Drop every third kept value and hand every fifth to a new copy of it.
  const size_t n = rows.size();
  std::vector<uint32_t> moved_to(n, RowTable::kNone);
  for (uint32_t s = 0; s < n; ++s) {
    // A copy's slot was never inserted, so only kept slots are replaced.
    if (kept_for[s] != s) continue;
    if (s % 3 == 0) {
      table.replace(RowTable::hash(rows[s]), s, RowTable::kNone);
    } else if (s % 5 == 0) {
      // The new copy sits past n, so the checks below never look it up as a row of its own.
      moved_to[s] = static_cast<uint32_t>(rows.size());
      rows.push_back(rows[s]);
      table.replace(RowTable::hash(rows[s]), s, moved_to[s]);
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t owner = kept_for[s];
    // Owner 10 wants moved_to[10], since 10 % 3 != 0 and 10 % 5 == 0; owner 15 is dropped, as % 3
    // is tested first.
    const uint32_t want = owner % 3 == 0 ? RowTable::kNone : owner % 5 == 0 ? moved_to[owner] : owner;
    EXPECT_EQ(find(s), want) << "row " << s;
  }
  size_t left = 0;
  // Moved values still hold one cell each, so only the dropped owners leave the count.
  for (uint32_t s = 0; s < n; ++s) left += kept_for[s] == s && s % 3 != 0 ? 1 : 0;
  EXPECT_EQ(table.size(), left);
}

}  // namespace
}  // namespace lumra::index
