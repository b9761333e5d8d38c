/*
 * Tests of HnswIndex's construction, its assembly from loaded parts, its plain readers, deletion
 * marking, SQ8 quantization, moves and level drawing. The fixture keeps three 2-float rows either
 * owned in memory or written to a temporary file and mapped, and three_nodes wraps such a store
 * into Parts describing a tiny two-layer graph. Each test constructs or assembles an index and
 * checks what the readers report. Parameters or parts that break the index's rules are expected to
 * throw InternalFailure. TearDown removes the temporary directory.
 */
#include "core/index/hnsw_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/util/check.h"

namespace lumra::index {
namespace {

// dir_ stays empty unless mapped_rows ran, so only tests that mapped a file have a directory to
// remove.
class HnswIndexTest : public testing::Test {
 protected:
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Parts of a small loaded index: dim 2, one node per row, node 1 the entry
  // point on layer 1, slot 0 linked to 1 and 2.
  static HnswIndex::Parts three_nodes(VectorStore store) {
    // Levels 0, 1, 0 give 1 + 2 + 1 = 4 lists, so list_sizes has four entries in node-major order:
    // node 0 layer 0, node 1 layers 0 and 1, node 2 layer 0.
    HnswIndex::Parts parts;
    parts.dim = 2;
    parts.metric = Metric::Euclidean;
    parts.m = 4;
    parts.ef_construction = 10;
    parts.entry_point = 1;
    parts.max_level = 1;
    parts.store = std::move(store);
    // Row (3, 4) has norm 5, which AssembleTakesTheLoadedParts reads back from norms()[0].
    parts.norms = {vector_norm(kRows[0]), vector_norm(kRows[1]), vector_norm(kRows[2])};
    parts.levels = {0, 1, 0};
    parts.list_sizes = {2, 0, 0, 0};
    // The two slots are node 0's layer-0 list; every other list is empty, so the sizes add up to
    // list_slots.size() = 2.
    parts.list_slots = {1, 2};
    return parts;
  }

  // The rows are concatenated row after row, giving 6 floats at dim 2.
  static VectorStore owned_rows() {
    VectorStore store;
    for (const auto& row : kRows) store.owned().insert(store.owned().end(), row.begin(), row.end());
    return store;
  }

  VectorStore mapped_rows() {
    char tmpl[] = "/tmp/hnsw_index_test.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string path = dir_ + "/vectors.bin";
    VectorStore owned = owned_rows();
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(owned.owned().data(), sizeof(float), owned.owned().size(), f);
    std::fclose(f);
    auto file = MmapFile::open(path);
    EXPECT_TRUE(file.ok());
    // The float count is 6, that is 3 rows of dim 2, the same layout owned_rows builds.
    return VectorStore::mapped(std::move(file).value(), 6);
  }

  // Row (10, -20) sets the maximum of dimension 0 and the minimum of dimension 1, which the
  // quantization test depends on.
  static inline const std::vector<std::vector<float>> kRows = {{3, 4}, {-1, 0.5f}, {10, -20}};
  std::string dir_;
};

TEST_F(HnswIndexTest, NewIndexIsEmpty) {
  const HnswIndex index(8, Metric::DotProduct, 16, 200);
  EXPECT_EQ(index.node_count(), 0u);
  EXPECT_EQ(index.live_count(), 0u);
  EXPECT_EQ(index.deleted_count(), 0u);
  EXPECT_EQ(index.max_level(), 0u);
  EXPECT_EQ(index.entry_point(), 0xFFFFFFFFu);
  EXPECT_EQ(index.dim(), 8u);
  EXPECT_EQ(index.metric(), Metric::DotProduct);
  EXPECT_EQ(index.ef_construction(), 200u);
  EXPECT_FALSE(index.is_quantized());
  EXPECT_FALSE(index.vector_store().is_mapped());
  EXPECT_EQ(index.vector_store().float_count(), 0u);
  EXPECT_TRUE(index.norms().empty());
}

TEST_F(HnswIndexTest, DerivedParametersFollowM) {
  struct Case {
    size_t m, m0;
    double level_mult;
  };
  // m0 is 2m, and level_mult is 1 / ln m: 1/ln 16 ≈ 0.3607, 1/ln 2 ≈ 1.4427, 1/ln 3 ≈ 0.9102. The
  // comparison is exact, so the constructor and assemble must derive the same bits.
  const Case cases[] = {{16, 32, 0.36067376022224085}, {2, 4, 1.4426950408889634}, {3, 6, 0.9102392266268373}};
  for (const Case& c : cases) {
    const HnswIndex built(4, Metric::Cosine, c.m, 100);
    HnswIndex::Parts parts;
    parts.dim = 4;
    parts.m = c.m;
    // Only dim and m are set, so the assembled index has no nodes; it checks that assemble derives
    // m0 and level_mult as the constructor does.
    const HnswIndex assembled = HnswIndex::assemble(std::move(parts));
    for (const HnswIndex* index : {&built, &assembled}) {
      EXPECT_EQ(index->m(), c.m);
      EXPECT_EQ(index->m0(), c.m0) << "m " << c.m;
      EXPECT_EQ(index->level_mult(), c.level_mult) << "m " << c.m;
    }
  }
}

TEST_F(HnswIndexTest, TooSmallDimOrMIsAnInternalFailure) {
  struct Case {
    size_t dim, m;
  };
  // dim 0 and m below 2 break the header's requirement; SIZE_MAX is an m whose m0 of 2m cannot fit
  // in size_t.
  for (const Case c : {Case{0, 16}, Case{4, 1}, Case{4, 0}, Case{0, 0}, Case{4, SIZE_MAX}}) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + " m " + std::to_string(c.m));
    EXPECT_THROW((void)HnswIndex(c.dim, Metric::Cosine, c.m, 200), InternalFailure);
    HnswIndex::Parts parts;
    parts.dim = c.dim;
    parts.m = c.m;
    EXPECT_THROW((void)HnswIndex::assemble(std::move(parts)), InternalFailure);
  }
}

TEST_F(HnswIndexTest, AssembleTakesTheLoadedParts) {
  HnswIndex::Parts parts = three_nodes(owned_rows());
  // Distinct slots 0 and 2 are deleted, so deleted_count is 2 and live_count is 3 - 2 = 1.
  parts.deleted = {2, 0, 2};  // duplicates count once
  const HnswIndex index = HnswIndex::assemble(std::move(parts));
  EXPECT_EQ(index.node_count(), 3u);
  EXPECT_EQ(index.deleted_count(), 2u);
  EXPECT_EQ(index.live_count(), 1u);
  EXPECT_TRUE(index.is_deleted(0));
  EXPECT_FALSE(index.is_deleted(1));
  EXPECT_EQ(index.entry_point(), 1u);
  EXPECT_EQ(index.max_level(), 1u);
  EXPECT_EQ(index.level(1), 1u);
  const std::span<const uint32_t> list = index.neighbors(0, 0);
  EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.end()), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(index.neighbors(1, 1).empty());
  EXPECT_EQ(index.norms()[0], 5.0f);
}

TEST_F(HnswIndexTest, AssembleRejectsPartsThatDisagree) {
  struct Case {
    const char* name;
    void (*spoil)(HnswIndex::Parts&);
  };
  // Each case breaks one agreement of three_nodes. With m 4, m0 is 8, so a layer-0 size of 9 is
  // too many. list_sizes[2] is node 1's layer-1 list, and resizing list_slots to 2 + 5 = 7 keeps
  // the totals equal, so only the cap check can fail. Entry point 0 is at level 0, below max_level
  // 1.
  const Case cases[] = {
      {"deleted slot beyond the nodes", [](HnswIndex::Parts& p) { p.deleted = {3}; }},
      {"a norm missing", [](HnswIndex::Parts& p) { p.norms.pop_back(); }},
      {"a node without its row", [](HnswIndex::Parts& p) { p.levels.push_back(0), p.list_sizes.push_back(0); }},
      {"a neighbour beyond the nodes", [](HnswIndex::Parts& p) { p.list_slots[1] = 3; }},
      {"a layer-0 list above m0", [](HnswIndex::Parts& p) { p.list_sizes[0] = 9, p.list_slots.resize(9, 2); }},
      {"an upper list above m", [](HnswIndex::Parts& p) { p.list_sizes[2] = 5, p.list_slots.resize(7, 2); }},
      {"a list size missing", [](HnswIndex::Parts& p) { p.list_sizes.pop_back(); }},
      {"a list size too many", [](HnswIndex::Parts& p) { p.list_sizes.push_back(0); }},
      {"slots beyond the lists", [](HnswIndex::Parts& p) { p.list_slots.push_back(0); }},
      {"slots short of the lists", [](HnswIndex::Parts& p) { p.list_slots.pop_back(); }},
      {"entry point beyond the nodes", [](HnswIndex::Parts& p) { p.entry_point = 3; }},
      {"entry point below the top", [](HnswIndex::Parts& p) { p.entry_point = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswIndex::Parts parts = three_nodes(owned_rows());
    c.spoil(parts);
    EXPECT_THROW((void)HnswIndex::assemble(std::move(parts)), InternalFailure);
  }
}

TEST_F(HnswIndexTest, GetVectorViewsRowsInPlace) {
  // With a mapped store, get_vector must return spans into the mapping itself, at offset dim ×
  // slot.
  const HnswIndex index = HnswIndex::assemble(three_nodes(mapped_rows()));
  const float* base = index.vector_store().floats().data();
  for (uint32_t s = 0; s < 3; ++s) {
    const std::span<const float> row = index.get_vector(s);
    EXPECT_EQ(row.data(), base + 2 * s);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), kRows[s].begin(), kRows[s].end())) << "slot " << s;
  }
  EXPECT_THROW((void)index.get_vector(3), InternalFailure);
  EXPECT_THROW((void)index.get_vector(0xFFFFFFFF), InternalFailure);
  EXPECT_THROW((void)index.level(3), InternalFailure);
  EXPECT_THROW((void)index.neighbors(3, 0), InternalFailure);
  // Slot 0 has level 0, so asking for its layer 1 is outside its lists.
  EXPECT_THROW((void)index.neighbors(0, 1), InternalFailure);
}

TEST_F(HnswIndexTest, MarkDeletedCountsEachLiveSlotOnce) {
  HnswIndex index = HnswIndex::assemble(three_nodes(mapped_rows()));
  // Out-of-range slots, kNoEntryPoint included, leave every count untouched.
  for (uint32_t out_of_range : {3u, 100u, 0xFFFFFFFFu}) index.mark_deleted(out_of_range);
  EXPECT_EQ(index.live_count(), 3u);
  EXPECT_EQ(index.deleted_count(), 0u);

  // Deleting the entry node does not move the entry point or lower max_level; the deleted node
  // still carries walks.
  index.mark_deleted(1);  // the entry node
  EXPECT_EQ(index.live_count(), 2u);
  EXPECT_EQ(index.entry_point(), 1u);
  EXPECT_EQ(index.max_level(), 1u);
  EXPECT_TRUE(index.is_deleted(1));
  // A second deletion of the same slot changes neither live_count nor deleted_count.
  index.mark_deleted(1);
  EXPECT_EQ(index.live_count(), 2u);
  EXPECT_EQ(index.deleted_count(), 1u);

  // The node keeps its row, lists and norm, and a loaded store stays mapped.
  EXPECT_EQ(index.level(1), 1u);
  EXPECT_EQ(index.get_vector(1)[0], -1.0f);
  EXPECT_TRUE(index.vector_store().is_mapped());
}

TEST_F(HnswIndexTest, QuantizationCodesEveryStoredRow) {
  HnswIndex empty(2, Metric::Cosine, 16, 200);
  // An index with no rows has nothing to train a quantizer on, so no codes appear.
  empty.enable_quantization();
  EXPECT_FALSE(empty.is_quantized());

  HnswIndex index = HnswIndex::assemble(three_nodes(mapped_rows()));
  index.mark_deleted(2);
  index.enable_quantization();
  ASSERT_TRUE(index.is_quantized());
  EXPECT_TRUE(index.vector_store().is_mapped());
  const QuantizedCodes& q = *index.quantized();
  // Deleted rows take part: (10, -20) sets the maximum of dimension 0 and the minimum of dimension 1.
  EXPECT_EQ(q.quantizer.mins, (std::vector<float>{-1, -20}));
  // Each scale is (max - min) / 255: dimension 0 spans -1..10 = 11, and dimension 1 spans -20..4 =
  // 24. Codes 4 and 5 are row 2, at the maximum of dimension 0 and the minimum of dimension 1.
  EXPECT_EQ(q.quantizer.scales, (std::vector<float>{11.0f / 255.0f, 24.0f / 255.0f}));
  EXPECT_EQ(q.codes.size(), 6u);
  EXPECT_EQ(q.codes[4], 255);
  EXPECT_EQ(q.codes[5], 0);

  Sq8Quantizer loaded{{0, 0}, {1, 1}, 2};
  // The installed quantizer and 6 codes (3 rows × dim 2) are taken as given, not recomputed from
  // the rows.
  index.set_quantized(loaded, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(index.quantized()->codes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(index.quantized()->quantizer.scales, loaded.scales);
  index.disable_quantization();
  EXPECT_FALSE(index.is_quantized());
  // Disabling twice is accepted and leaves the index unquantized.
  index.disable_quantization();
  EXPECT_FALSE(index.is_quantized());

  // On an empty index, codes installed before stay.
  empty.set_quantized(loaded, {});
  // Enabling on an empty index does not clear codes installed earlier.
  empty.enable_quantization();
  EXPECT_TRUE(empty.is_quantized());
}

TEST_F(HnswIndexTest, MovesCarryTheWholeState) {
  HnswIndex index = HnswIndex::assemble(three_nodes(owned_rows()));
  index.mark_deleted(0);
  index.enable_quantization();
  HnswIndex moved(std::move(index));
  EXPECT_EQ(moved.node_count(), 3u);
  EXPECT_EQ(moved.live_count(), 2u);
  EXPECT_TRUE(moved.is_deleted(0));
  EXPECT_TRUE(moved.is_quantized());
  EXPECT_EQ(moved.entry_point(), 1u);
  // m0 8 is 2 × m 4 from the assembled parts.
  EXPECT_EQ(moved.m0(), 8u);

  // The target's own dim 5, cosine metric and m 2 must all give way to the moved index's state.
  HnswIndex target(5, Metric::Cosine, 2, 1);
  target = std::move(moved);
  EXPECT_EQ(target.dim(), 2u);
  EXPECT_EQ(target.metric(), Metric::Euclidean);
  EXPECT_EQ(target.live_count(), 2u);
  EXPECT_EQ(target.max_level(), 1u);
  // level_mult follows the moved index's m of 4, not the target's m of 2.
  EXPECT_EQ(target.level_mult(), 1.0 / std::log(4.0));
  EXPECT_EQ(target.get_vector(2)[1], -20.0f);
}

TEST_F(HnswIndexTest, LevelsFollowTheGeometricLaw) {
  struct Case {
    size_t m;
    // If P(level ≥ k) = m^-k, the mean level is the sum of m^-k over k ≥ 1, that is 1 / (m - 1):
    // 1/15 for m 16 and 1 for m 2.
    double mean;  // 1 / (m - 1)
  };
  for (const Case c : {Case{16, 1.0 / 15}, Case{2, 1.0}}) {
    const HnswIndex index(4, Metric::Cosine, c.m, 100);
    const size_t draws = 200'000;
    size_t sum = 0, at_least_1 = 0, at_least_2 = 0, top = 0;
    for (size_t i = 0; i < draws; ++i) {
      const size_t level = index.random_level();
      sum += level;
      at_least_1 += level >= 1;
      at_least_2 += level >= 2;
      top = std::max(top, level);
    }
    SCOPED_TRACE("m " + std::to_string(c.m));
    const double m = static_cast<double>(c.m);
    // The tolerances are 10% of each expected value, and 20% for the rarer level ≥ 2 tail. 200,000
    // draws keep sampling error well inside them.
    EXPECT_NEAR(static_cast<double>(sum) / draws, c.mean, 0.1 * c.mean);
    EXPECT_NEAR(static_cast<double>(at_least_1) / draws, 1 / m, 0.1 / m);
    EXPECT_NEAR(static_cast<double>(at_least_2) / draws, 1 / (m * m), 0.2 / (m * m));
    // No draw may reach level 64, however rare the tail.
    EXPECT_LT(top, 64u);
  }
}

TEST_F(HnswIndexTest, EachThreadDrawsItsOwnSequence) {
  const HnswIndex index(4, Metric::Cosine, 2, 100);
  auto draw = [&index](std::vector<size_t>& out) {
    for (int i = 0; i < 64; ++i) out.push_back(index.random_level());
  };
  std::vector<size_t> a, b;
  // Each thread draws 64 levels from its own generator. Two equal sequences at m 2 would mean the
  // threads share one generator or one seed.
  std::thread ta(draw, std::ref(a));
  std::thread tb(draw, std::ref(b));
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lumra::index
