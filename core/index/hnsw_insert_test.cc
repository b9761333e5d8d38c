#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/hnsw_test_data.h"
#include "core/util/check.h"
#include "core/util/mmap_file.h"

namespace lumra::index {
namespace {

using test_data::assemble_graph;
using test_data::list_of;
using test_data::reachable_on;

std::vector<float> row_of(const HnswIndex& index, uint32_t slot) {
  const std::span<const float> r = index.get_vector(slot);
  return {r.begin(), r.end()};
}

class HnswInsertTest : public ::testing::Test {
 protected:
  // The structure every insertion must leave behind.
  static void expect_sound_graph(const HnswIndex& index) {
    const size_t n = index.node_count();
    ASSERT_EQ(index.norms().size(), n);
    ASSERT_EQ(index.vector_store().float_count(), n * index.dim());
    if (index.is_quantized()) {
      EXPECT_EQ(index.quantized()->codes.size(), n * index.dim());
    }
    EXPECT_EQ(index.live_count(), n - index.deleted_count());
    if (n == 0) return;
    size_t top = 0;
    uint32_t first_at_top = 0;
    for (uint32_t s = 0; s < n; ++s) {
      const size_t level = index.level(s);
      if (level > top) {
        top = level;
        first_at_top = s;
      }
      for (size_t layer = 0; layer <= level; ++layer) {
        const std::span<const uint32_t> list = index.neighbors(s, layer);
        EXPECT_LE(list.size(), layer == 0 ? index.m0() : index.m()) << "slot " << s << " layer " << layer;
        for (uint32_t t : list) EXPECT_LT(t, n);
      }
      // A linked node keeps at least its nearest find; the first node gets
      // back-links from the second.
      if (n > 1) {
        EXPECT_FALSE(index.neighbors(s, 0).empty()) << "slot " << s;
      }
    }
    // Only a strictly higher level moves the entry point, so it is the first
    // node that reached the top level.
    EXPECT_EQ(index.max_level(), top);
    EXPECT_EQ(index.entry_point(), first_at_top);
  }
};

TEST_F(HnswInsertTest, FirstAddIsAnUnlinkedEntryAndTheSecondLinksBoth) {
  HnswIndex index(2, Metric::Euclidean, 16, 200);
  EXPECT_EQ(index.add(std::vector<float>{1, 0}), 0u);
  EXPECT_EQ(index.entry_point(), 0u);
  EXPECT_EQ(index.max_level(), index.level(0));
  for (size_t layer = 0; layer <= index.level(0); ++layer) EXPECT_TRUE(index.neighbors(0, layer).empty());

  EXPECT_EQ(index.add(std::vector<float>{0, 1}), 1u);
  EXPECT_EQ(index.live_count(), 2u);
  const size_t shared = std::min(index.level(0), index.level(1));
  for (size_t layer = 0; layer <= shared; ++layer) {
    EXPECT_EQ(list_of(index, 0, layer), std::vector<uint32_t>{1});
    EXPECT_EQ(list_of(index, 1, layer), std::vector<uint32_t>{0});
  }
  expect_sound_graph(index);
}

TEST_F(HnswInsertTest, BatchesAndAddsKeepTheGraphSound) {
  // m = 2 draws many levels, so the entry-point rule is exercised.
  struct Case {
    const char* name;
    std::vector<size_t> batches;  // 1 means a single add
  };
  for (const Case& c : std::vector<Case>{{"one item", {1}},
                                         {"all sequential", {128}},
                                         {"one beyond sequential", {129}},
                                         {"parallel tail", {200}},
                                         {"batch into a graph", {1, 1, 50, 300}},
                                         {"adds after batch", {200, 1, 1, 1}}}) {
    SCOPED_TRACE(c.name);
    HnswIndex index(8, Metric::Euclidean, 2, 20);
    uint32_t seed = 1;
    for (size_t size : c.batches) {
      const size_t before = index.node_count();
      auto vectors = test_data::low_rank_vectors(size, 8, seed++);
      if (size == 1) {
        EXPECT_EQ(index.add(vectors[0]), before);
      } else {
        const std::vector<uint32_t> slots = index.insert_batch(test_data::flatten(vectors));
        ASSERT_EQ(slots.size(), size);
        for (size_t i = 0; i < size; ++i) EXPECT_EQ(slots[i], before + i);
        EXPECT_EQ(row_of(index, slots.back()), vectors.back());
      }
      expect_sound_graph(index);
    }
  }
}

TEST_F(HnswInsertTest, EmptyBatchLeavesAMappedStoreMapped) {
  char dir_template[] = "/tmp/hnsw_insert_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, path = dir + "/vectors.bin";
  const std::vector<float> floats{1, 0, 0, 1};
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(floats.data(), sizeof(float), floats.size(), f), floats.size());
  ASSERT_EQ(std::fclose(f), 0);
  auto file = MmapFile::open(path);
  ASSERT_TRUE(file.ok());

  HnswIndex::Parts parts;
  parts.dim = 2;
  parts.metric = Metric::Euclidean;
  parts.m = 16;
  parts.ef_construction = 200;
  parts.entry_point = 0;
  parts.store = VectorStore::mapped(std::move(file).value(), floats.size());
  parts.norms = {1, 1};
  parts.levels = {0, 0};
  parts.list_sizes = {1, 1};
  parts.list_slots = {1, 0};
  HnswIndex index = HnswIndex::assemble(std::move(parts));
  std::remove(path.c_str());
  rmdir(dir.c_str());

  EXPECT_TRUE(index.insert_batch({}).empty());
  EXPECT_TRUE(index.vector_store().is_mapped());
  EXPECT_EQ(index.node_count(), 2u);
  EXPECT_EQ(index.add(std::vector<float>{2, 2}), 2u);
  EXPECT_FALSE(index.vector_store().is_mapped());
  EXPECT_EQ(row_of(index, 1), (std::vector<float>{0, 1}));
  expect_sound_graph(index);
}

TEST_F(HnswInsertTest, WrongLengthChangesNothing) {
  HnswIndex index(4, Metric::Cosine, 4, 20);
  index.insert_batch(test_data::low_rank_block(10, 4, 3));
  index.enable_quantization();
  const auto snapshot = [&] {
    return std::vector<size_t>{index.node_count(), index.norms().size(), index.vector_store().float_count(),
                               index.quantized()->codes.size(), static_cast<size_t>(index.live_count())};
  };
  const std::vector<size_t> before = snapshot();
  for (size_t bad : {size_t{0}, size_t{130}, size_t{199}}) {
    SCOPED_TRACE("bad item " + std::to_string(bad));
    auto batch = test_data::low_rank_vectors(200, 4, 4);
    batch[bad].push_back(1);
    EXPECT_THROW(index.insert_batch(test_data::flatten(batch)), InternalFailure);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_THROW(index.add(std::vector<float>{1, 2, 3}), InternalFailure);
  EXPECT_THROW(index.update_vector(0, std::vector<float>{1, 2, 3}), InternalFailure);
  EXPECT_EQ(snapshot(), before);
  expect_sound_graph(index);
}

TEST_F(HnswInsertTest, ListsKeepDiverseNeighboursAndAnOverflowDropsTheNewcomerOnATie) {
  // Slot 0 at the origin lists four points at squared distance 25; the
  // newcomer (3, 4) is at 25 too. m = 2, so layer-0 lists hold four.
  const std::vector<std::vector<float>> rows{{0, 0}, {5, 0}, {-5, 0}, {0, 5}, {0, -5}};
  const std::vector<std::vector<std::vector<uint32_t>>> lists{
      {{1, 2, 3, 4}}, {{0, 2, 3, 4}}, {{0, 1, 3, 4}}, {{0, 1, 2, 4}}, {{0, 1, 2, 3}}};
  struct Case {
    size_t ef_construction;
    std::vector<uint32_t> newcomer;
  };
  // ef_construction 0 keeps the beam's one starting candidate, as 1 does. With
  // the whole beam, (3, 4) keeps (0, 5) at 10, (5, 0) at 20 and the origin at 25,
  // but not (-5, 0) at 80 nor (0, -5) at 90: each lies nearer a kept neighbour.
  for (const Case& c : std::vector<Case>{{0, {3}}, {1, {3}}, {10, {3, 1, 0}}}) {
    SCOPED_TRACE("ef_construction " + std::to_string(c.ef_construction));
    HnswIndex index = assemble_graph(Metric::Euclidean, rows, lists, 0, 0, 2, c.ef_construction);
    const uint32_t s = index.add(std::vector<float>{3, 4});
    EXPECT_EQ(list_of(index, s, 0), c.newcomer);
    if (c.ef_construction == 10) {
      EXPECT_EQ(list_of(index, 0, 0), (std::vector<uint32_t>{1, 2, 3, 4}));  // all at 25: newcomer loses
      // From (0, 5): newcomer 10 and origin 25 stay; (5, 0) at 50 lies nearer the
      // newcomer, (-5, 0) at 50 and (0, -5) at 100 nearer the origin.
      EXPECT_EQ(list_of(index, 3, 0), (std::vector<uint32_t>{s, 0}));
    }
  }
}

TEST_F(HnswInsertTest, PrunesOfMarkedListsChooseAsTheFullRule) {
  // Random 32-d rows fill nearly every list to its cap, so most back-links
  // prune a list the rule chose, and take the short way; every such prune
  // also runs the full rule here and fails on any difference. One by one,
  // in one batch on the workers, and with updates in place, under each metric,
  // on distinct rows and on rows a quarter of which copy earlier ones, so that
  // marked lists hold their owner's copy and rows the same as one another.
  struct CheckedPrunes {
    CheckedPrunes() { detail::set_checked_prunes(true); }
    ~CheckedPrunes() { detail::set_checked_prunes(false); }
  } checked;
  constexpr size_t kRows = 1500, kDim = 32;
  std::mt19937 gen(17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> distinct(kRows * kDim);
  for (float& x : distinct) x = normal(gen);
  std::vector<float> with_copies = distinct;
  for (size_t i = 3; i < kRows; i += 4) {
    const size_t from = gen() % i;
    std::copy_n(with_copies.begin() + from * kDim, kDim, with_copies.begin() + i * kDim);
  }
  for (const auto& [name, rows] : {std::pair{"distinct rows", &distinct}, std::pair{"copies", &with_copies}}) {
    const std::span<const float> all(*rows);
    for (const Metric metric : {Metric::Cosine, Metric::Euclidean, Metric::DotProduct}) {
      SCOPED_TRACE(std::string(name) + ", metric " + std::to_string(static_cast<int>(metric)));
      HnswIndex one(kDim, metric, 4, 40);
      for (size_t i = 0; i < 400; ++i) one.add(all.subspan(i * kDim, kDim));
      for (uint32_t s = 0; s < 400; s += 9) one.update_vector(s, all.subspan((s + 400) * kDim, kDim));
      expect_sound_graph(one);
      HnswIndex batch(kDim, metric, 4, 40);
      batch.insert_batch(all);
      expect_sound_graph(batch);
    }
  }
}

TEST_F(HnswInsertTest, TightClustersStayConnectedInOneGraph) {
  // 40 far-apart clusters of 60 points: lists that keep only the plain nearest
  // point into their own cluster alone, and most of the graph becomes an island.
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> rows;
  for (int c = 0; c < 40; ++c) {
    std::vector<float> centre(8);
    for (float& x : centre) x = 20.0f * normal(gen);
    for (int i = 0; i < 60; ++i) {
      std::vector<float> v = centre;
      for (float& x : v) x += 0.05f * normal(gen);
      rows.push_back(std::move(v));
    }
  }
  std::shuffle(rows.begin(), rows.end(), gen);
  HnswIndex index(8, Metric::Euclidean, 16, 40);
  index.insert_batch(test_data::flatten(rows));
  expect_sound_graph(index);
  // Plain nearest lists reach one cluster, 60 slots. Workers linking side by
  // side may now and then leave a few nodes without a way in.
  EXPECT_GE(reachable_on(index, 0), index.node_count() * 9 / 10);
}

TEST_F(HnswInsertTest, BatchNodesAboveTheTopAreLinkedOnEveryLayer) {
  // With m = 2 levels run high, so some of the items after the first 128 climb
  // above the top those reached; they must still be linked on their upper layers.
  HnswIndex index(4, Metric::Euclidean, 2, 20);
  index.insert_batch(test_data::low_rank_block(3000, 4, 11, 4));
  expect_sound_graph(index);
  for (size_t layer = 1; layer <= index.max_level(); ++layer) {
    std::vector<uint32_t> on_layer;
    for (uint32_t s = 0; s < index.node_count(); ++s) {
      if (index.level(s) >= layer) on_layer.push_back(s);
    }
    if (on_layer.size() < 2) continue;
    for (uint32_t s : on_layer) EXPECT_FALSE(list_of(index, s, layer).empty()) << "slot " << s << " layer " << layer;
  }
}

TEST_F(HnswInsertTest, CodesFollowAddsBatchesAndUpdates) {
  HnswIndex index(3, Metric::Euclidean, 4, 20);
  index.insert_batch(test_data::flatten({{0, 0, 0}, {10, 10, 10}}));
  index.enable_quantization();
  const Sq8Quantizer quantizer = index.quantized()->quantizer;
  index.add(std::vector<float>{5, 5, 5});
  index.insert_batch(test_data::flatten({{1, 2, 3}, {40, -3, 2}}));
  index.update_vector(0, std::vector<float>{10, 0, 5});
  const auto& codes = index.quantized()->codes;
  ASSERT_EQ(codes.size(), 5u * 3);
  for (uint32_t s = 0; s < 5; ++s) {
    const std::vector<uint8_t> want = quantizer.encode(row_of(index, s));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), codes.begin() + s * 3)) << "slot " << s;
  }
}

TEST_F(HnswInsertTest, UpdateOfTheOnlyNodeRewritesRowNormAndCodesOnly) {
  HnswIndex index(2, Metric::Euclidean, 16, 200);
  index.add(std::vector<float>{1, 1});
  index.enable_quantization();
  const size_t level = index.level(0);
  index.update_vector(0, std::vector<float>{3, 4});
  EXPECT_EQ(row_of(index, 0), (std::vector<float>{3, 4}));
  EXPECT_EQ(index.norms()[0], 5.0f);
  EXPECT_EQ(index.quantized()->codes, index.quantized()->quantizer.encode(std::vector<float>{3, 4}));
  EXPECT_EQ(index.entry_point(), 0u);
  EXPECT_EQ(index.level(0), level);
  for (size_t layer = 0; layer <= level; ++layer) EXPECT_TRUE(index.neighbors(0, layer).empty());
}

TEST_F(HnswInsertTest, UpdateUnlinksAndRelinksFromTheRightStart) {
  // 1-D points on layer 0 only: 1 is isolated, 2 and 3 list each other, so
  // where the relink starts decides what the updated node can reach.
  const std::vector<std::vector<float>> rows{{0}, {10}, {20}, {21}};
  const std::vector<std::vector<std::vector<uint32_t>>> lists{{{}}, {{}}, {{3}}, {{2}}};
  struct Case {
    const char* name;
    uint32_t entry, updated;
    std::vector<uint32_t> deleted;
    std::vector<std::vector<uint32_t>> want;  // every node's layer-0 list after the update
  };
  const std::vector<Case> cases = {
      {"entry starts at the lowest other slot", 0, 0, {}, {{1}, {0}, {3}, {2}}},
      // 3 lies nearer 2 than 0 does, so the diversity rule keeps only 2 and
      // 3 fills the list up to its floor of two.
      {"deleted slots are skipped", 0, 0, {1}, {{2, 3}, {}, {3, 0}, {2, 0}}},
      {"lowest other slot below the entry", 1, 1, {}, {{1}, {0}, {3}, {2}}},
      // 3's former neighbour 2 competes with what the walk from 0 finds, and
      // wins: 0 lies nearer 2 than 3 does, and comes in only as a filler.
      {"other nodes start at the entry", 0, 3, {}, {{3}, {}, {3}, {2, 0}}},
  };
  // The fixture holds nodes no walk reaches, which the repair after each
  // write would link in; here only the relink itself is looked at.
  detail::set_reachability_repair(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswIndex index = assemble_graph(Metric::Euclidean, rows, lists, c.entry, 0);
    for (uint32_t s : c.deleted) index.mark_deleted(s);
    const uint64_t live = index.live_count();
    index.update_vector(c.updated, row_of(index, c.updated));
    EXPECT_EQ(index.entry_point(), c.entry);
    EXPECT_EQ(index.live_count(), live);
    for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(list_of(index, s, 0), c.want[s]) << "slot " << s;
  }

  // With every other slot deleted the entry node starts from the lowest other
  // slot all the same: starting from itself, it would list only itself.
  HnswIndex alone = assemble_graph(Metric::Euclidean, rows, lists, 0, 0);
  for (uint32_t s = 1; s < 4; ++s) alone.mark_deleted(s);
  alone.update_vector(0, std::vector<float>{0});
  EXPECT_EQ(list_of(alone, 0, 0), std::vector<uint32_t>{1});
  EXPECT_EQ(list_of(alone, 1, 0), std::vector<uint32_t>{0});
  detail::set_reachability_repair(true);

  // With the repair, the update that takes 2's only way in (3 listed it)
  // gives it one back, and the sweep of so small a graph links in 1 as well.
  HnswIndex repaired = assemble_graph(Metric::Euclidean, rows, lists, 0, 0);
  repaired.update_vector(3, row_of(repaired, 3));
  EXPECT_EQ(test_data::unnamed_on_layer0(repaired), 0u);
  EXPECT_EQ(test_data::reachable_on(repaired, 0), 4u);
}

TEST_F(HnswInsertTest, AnUpdateThatWasTheOneWayIntoALargeGroupLinksItIn) {
  // 2-D, m 4 (lists of 8): a 6 x 5 grid walked from its corner, a node s
  // right of it, and nine nodes far beyond that list all of one another and
  // nothing else, so each is named eight times; s (named by the grid's edge)
  // is the one way into them. Moved into the grid, s drops them: the rule
  // prefers the grid nodes between. The group is larger than what the lists
  // alone can show cut off, and the graph too large for the walk over all of
  // layer 0 after one write; before, the nine were left out of reach.
  std::vector<std::vector<float>> rows;
  std::vector<std::vector<std::vector<uint32_t>>> lists;
  constexpr uint32_t kW = 6, kH = 5, kS = kW * kH, kGroup = 9;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      rows.push_back({static_cast<float>(x), static_cast<float>(y)});
      std::vector<uint32_t> near;
      if (x > 0) near.push_back(y * kW + x - 1);
      if (x + 1 < kW) near.push_back(y * kW + x + 1);
      if (y > 0) near.push_back((y - 1) * kW + x);
      if (y + 1 < kH) near.push_back((y + 1) * kW + x);
      if (x + 1 == kW && y == 2) near.push_back(kS);
      lists.push_back({near});
    }
  }
  rows.push_back({6, 2});
  lists.push_back({{2 * kW + kW - 1, kS + 1}});
  for (uint32_t i = 0; i < kGroup; ++i) {
    rows.push_back({20.0f + 0.1f * static_cast<float>(i % 3), 2.0f + 0.1f * static_cast<float>(i / 3)});
    std::vector<uint32_t> others;
    for (uint32_t j = 0; j < kGroup; ++j) {
      if (j != i) others.push_back(kS + 1 + j);
    }
    lists.push_back({others});
  }
  HnswIndex index = assemble_graph(Metric::Euclidean, rows, lists, 0, 0, 4, 16);
  ASSERT_EQ(test_data::reachable_on(index, 0), index.node_count());
  index.update_vector(kS, std::vector<float>{2.5f, 2.0f});
  EXPECT_EQ(test_data::reachable_on(index, 0), index.node_count());
  EXPECT_EQ(test_data::unnamed_on_layer0(index), 0u);
}

TEST_F(HnswInsertTest, UpdateOfTheEntryNodeInABuiltGraph) {
  HnswIndex index(8, Metric::Euclidean, 4, 400);
  index.insert_batch(test_data::low_rank_block(300, 8, 9));
  const uint32_t s = index.entry_point();
  const size_t top = index.max_level();
  std::vector<std::vector<uint32_t>> former;
  for (size_t layer = 0; layer <= index.level(s); ++layer) former.push_back(list_of(index, s, layer));

  // Move s onto a copy of another node's vector.
  const uint32_t twin = s == 7 ? 8 : 7;
  const std::vector<float> v = row_of(index, twin);
  index.update_vector(s, v);
  EXPECT_EQ(row_of(index, s), v);
  EXPECT_EQ(index.norms()[s], vector_norm(v));
  EXPECT_EQ(index.entry_point(), s);
  EXPECT_EQ(index.max_level(), top);
  ASSERT_EQ(index.level(s) + 1, former.size());

  for (size_t layer = 0; layer < former.size(); ++layer) {
    const std::vector<uint32_t> now = list_of(index, s, layer);
    // When s reached itself, its own back-link may have pruned a member that
    // had already been given s; otherwise former neighbours that were not
    // chosen again no longer list s.
    if (std::find(now.begin(), now.end(), s) != now.end()) continue;
    for (uint32_t t : former[layer]) {
      if (std::find(now.begin(), now.end(), t) != now.end()) continue;
      const std::vector<uint32_t> theirs = list_of(index, t, layer);
      EXPECT_EQ(std::find(theirs.begin(), theirs.end(), s), theirs.end()) << "slot " << t << " layer " << layer;
    }
  }
  const std::vector<uint32_t> layer0 = list_of(index, s, 0);
  ASSERT_FALSE(layer0.empty());
  EXPECT_TRUE(layer0[0] == twin || layer0[0] == s);
  expect_sound_graph(index);
}

TEST_F(HnswInsertTest, UpdatesInPlaceLeaveNoSelfEdgeNoShortResultAndFreshRecall) {
  // A tenth of the rows rewritten with the same or a slightly moved vector.
  // Relinking that walked onto the node itself through an edge left in place
  // listed only itself there, and walks that reached it came back with one
  // row: 16 of 100 queries here returned fewer than 10.
  constexpr size_t kRows = 1000, kDim = 8, kK = 10;
  std::mt19937 gen(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> rows(kRows * kDim);
  for (float& x : rows) x = normal(gen);
  std::vector<float> final_rows = rows;
  std::vector<uint32_t> updated;
  for (size_t i = 0; i < kRows / 10; ++i) {
    const auto s = static_cast<uint32_t>(gen() % kRows);
    updated.push_back(s);
    if (i % 2 == 1) {
      for (size_t j = 0; j < kDim; ++j) final_rows[s * kDim + j] += 0.05f * normal(gen);
    }
  }
  const auto walk = [](const HnswIndex& g, std::span<const float> q, size_t ef) {
    uint32_t ep = g.entry_point();
    for (size_t layer = g.max_level(); layer > 0; --layer) ep = g.greedy_search_layer(q, ep, layer);
    return g.search_layer(q, ep, ef, 0);
  };
  std::vector<std::vector<float>> queries(100, std::vector<float>(kDim));
  for (auto& q : queries) {
    for (float& x : q) x = normal(gen);
  }
  const auto recall_at_10 = [&](const HnswIndex& g) {
    double sum = 0;
    for (const auto& q : queries) {
      std::vector<Candidate> got = walk(g, q, 20);
      got.resize(std::min(got.size(), kK));
      sum += test_data::recall(got, test_data::true_neighbours(g, q, kK));
    }
    return sum / static_cast<double>(queries.size());
  };

  // Both graphs one by one from the same levels: recall then depends on the
  // updates alone, never on how workers happened to interleave.
  HnswIndex index(kDim, Metric::Euclidean, 8, 40);
  test_data::add_in_order(index, rows, 3);
  const double before = recall_at_10(index);
  for (uint32_t s : updated) index.update_vector(s, std::span<const float>(final_rows).subspan(s * kDim, kDim));
  HnswIndex fresh(kDim, Metric::Euclidean, 8, 40);
  test_data::add_in_order(fresh, final_rows, 3);
  expect_sound_graph(index);
  size_t self_edges = 0;
  for (uint32_t s = 0; s < kRows; ++s) {
    for (size_t layer = 0; layer <= index.level(s); ++layer) {
      const std::vector<uint32_t> list = list_of(index, s, layer);
      self_edges += static_cast<size_t>(std::count(list.begin(), list.end(), s));
    }
  }
  EXPECT_EQ(self_edges, 0u);
  EXPECT_EQ(test_data::unnamed_on_layer0(index), 0u);
  size_t short_results = 0;
  for (const auto& q : queries) short_results += walk(index, q, kK).size() < kK ? 1 : 0;
  EXPECT_EQ(short_results, 0u);
  // The same graph before and after the updates, and beside a fresh build.
  EXPECT_GE(recall_at_10(index), before - 0.005);
  EXPECT_GE(recall_at_10(index), recall_at_10(fresh) - 0.02);
}

}  // namespace
}  // namespace lumra::index
