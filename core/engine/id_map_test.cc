/*
 * Checks IdMap against std::map as a model, first under random insertions, replacements and
 * removals, then for the empty id, reserve and a move. contents() builds an ordered map from
 * IdMap's own iterators and flags any id listed twice, so each comparison also checks that
 * iteration yields every live entry once.
 */
#include "core/engine/id_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace lumra::engine {
namespace {

std::map<std::string, uint32_t> contents(const IdMap& m) {
  std::map<std::string, uint32_t> out;
  for (const auto& [id, slot] : m) EXPECT_TRUE(out.emplace(id, slot).second) << "listed twice: " << id;
  return out;
}

// Random insertions, replacements and removals over a small id space, so
// probe runs collide, wrap around the table and shift back on removal.
TEST(IdMapTest, AgreesWithAnOrderedMapOverRandomSteps) {
  std::mt19937 rng(7);
  IdMap m;
  std::map<std::string, uint32_t> model;
  for (int step = 0; step < 40000; ++step) {
    // Only 300 distinct ids exist, so later steps often hit ids already present or just removed,
    // which exercises replacement, refused emplaces and erases of present ids.
    const std::string id = "k" + std::to_string(rng() % 300);
    const uint32_t slot = rng() % 1000;
    switch (rng() % 5) {
      case 0:
      case 1:
        EXPECT_EQ(m.insert_or_assign(id, slot).second, !model.contains(id));
        model[id] = slot;
        break;
      case 2:
        EXPECT_EQ(m.emplace(id, slot).second, model.emplace(id, slot).second);
        break;
      case 3:
        EXPECT_EQ(m.erase(id), model.erase(id));
        break;
      case 4:
        if (auto it = m.find(id); it != m.end()) {
          EXPECT_EQ(it->second, model.at(id));
          m.erase(it);
          model.erase(id);
        } else {
          EXPECT_FALSE(model.contains(id));
        }
        break;
    }
    ASSERT_EQ(m.size(), model.size());
    // A full comparison every 997 steps catches drift between the two maps partway through the run
    // without walking the table on each step.
    if (step % 997 == 0) { ASSERT_EQ(contents(m), model) << step; }
  }
  ASSERT_EQ(contents(m), model);
  for (const auto& [id, slot] : model) EXPECT_EQ(m.at(id), slot);
  EXPECT_FALSE(m.contains("absent"));
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
}

TEST(IdMapTest, EmptyIdAndReserveKeepEverything) {
  IdMap m;
  m.reserve(5000);
  // Each id is i%7 x's followed by i, so i=3 gives "xxx3" and i=4999 gives "x4999", the two ids
  // looked up below.
  for (uint32_t i = 0; i < 5000; ++i) m.insert_or_assign(std::string(i % 7, 'x') + std::to_string(i), i);
  // The empty id must be stored like any other key; a zero hash is tagged to 1 rather than marking
  // an empty cell.
  m.insert_or_assign("", 9);
  EXPECT_EQ(m.size(), 5001u);
  EXPECT_EQ(m.at(""), 9u);
  EXPECT_EQ(m.at("xxx3"), 3u);
  IdMap moved = std::move(m);
  EXPECT_EQ(moved.size(), 5001u);
  EXPECT_TRUE(moved.contains("x4999"));
}

}  // namespace
}  // namespace lumra::engine
