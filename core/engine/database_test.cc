/*
 * Exercises how a collection directory is opened, created, saved and rebuilt from its log: bad
 * parameters and damaged file sets are refused, saves write graph.lumra, vectors.bin and, with
 * quantize set, vectors.sq8, and opening replays wal.lumra on top of whatever was saved. Most
 * tests set up state by writing log records with append_log before any handle exists, open the
 * directory, and compare snapshots taken with state_of. DatabaseTestPeer reaches the private
 * index, id list, id map and metadata index so that slot layout and graph links can be checked
 * directly. Each test works in its own TempDir.
 */
#include "core/engine/database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/engine/db_files_test_util.h"
#include "core/engine/graph_file.h"
#include "core/engine/json_reader.h"

namespace lumra::engine {
namespace {

using namespace db_testing;
namespace fs = std::filesystem;

// Each test gets a fresh TempDir, and dir() names a "db" path inside it that the tests expect not
// to exist until an open or a helper creates it.
class DatabaseTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.file("db"); }
  TempDir tmp_;
};

TEST_F(DatabaseTest, OpenOrCreateBuildsTheTreeAndAnEmptyCollection) {
  // Three levels that do not exist yet: open_or_create must create every missing parent, as the
  // is_directory check shows.
  const std::string path = tmp_.file("a/b/c");
  CreateOptions o;
  o.m = 5;
  o.ef_construction = 33;
  o.quantize = true;
  // The options must reach the index: m and ef_construction are read back through the peer, and
  // quantize and the metric through the handle.
  Result<std::shared_ptr<Database>> r = Database::open_or_create(path, 7, Metric::DotProduct, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Database& db = **r;
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(db.dim(), 7u);
  EXPECT_TRUE(db.quantize());
  EXPECT_EQ(db.metric(), Metric::DotProduct);
  EXPECT_EQ(DatabaseTestPeer::index(db).m(), 5u);
  EXPECT_EQ(DatabaseTestPeer::index(db).ef_construction(), 33u);
  EXPECT_EQ(db.total_slots(), 0u);
  EXPECT_EQ(db.paths().graph_path, path + "/graph.lumra");
  EXPECT_EQ(db.paths().vectors_path, path + "/vectors.bin");
  EXPECT_EQ(db.paths().sq8_path, path + "/vectors.sq8");
  EXPECT_TRUE(dir_listing(path).empty());  // nothing is written before the first change
}

TEST_F(DatabaseTest, FilePathsJoinWithOneSeparator) {
  // A trailing slash is not doubled, and an empty directory gives the bare file name with no
  // leading separator.
  EXPECT_EQ(database_file_paths("d/").graph_path, "d/graph.lumra");
  EXPECT_EQ(database_file_paths("d").sq8_path, "d/vectors.sq8");
  EXPECT_EQ(database_file_paths("").vectors_path, "vectors.bin");
}

TEST_F(DatabaseTest, ParametersTheIndexCannotTakeAreRefusedBeforeTheDiskIsTouched) {
  struct Case {
    size_t dim, m;
    const char* message;
  };
  // Dimension 0 and any m below 2 (both 1 and 0 are tried) must fail with an InvalidInput io error
  // whose message names the parameter.
  for (const Case& c : {Case{0, 16, "io error: dimension must be at least 1"},
                        Case{4, 1, "io error: m must be at least 2"}, Case{4, 0, "io error: m must be at least 2"}}) {
    CreateOptions o;
    o.m = c.m;
    Result<std::shared_ptr<Database>> r = Database::open_or_create(dir(), c.dim, Metric::Cosine, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::InvalidInput);
    // Checked inside the loop, so every refused case leaves no directory behind, not just the last
    // one.
    EXPECT_FALSE(fs::exists(dir()));
  }
}

TEST_F(DatabaseTest, OpenWithoutAnyCollectionFileIsDatabaseNotFound) {
  // An existing but empty directory and a path that does not exist both count as "database not
  // found", and open never creates the missing path.
  fs::create_directories(dir());
  const std::string missing = tmp_.file("nowhere/x");
  Result<std::shared_ptr<Database>> r = Database::open(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "database not found at '" + missing + "'");
  EXPECT_FALSE(fs::exists(missing));
  r = Database::open(dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "database not found at '" + dir() + "'");
}

// A file of a saved collection without its pair is a damaged collection: no
// open takes it for a missing or a new one, whose save would replace the file.
TEST_F(DatabaseTest, LoneSavedFileIsAnErrorNamingTheMissingOne) {
  fs::create_directories(dir());
  struct Case {
    const char* lone;
    const char* missing;
  };
  // Each case leaves one saved file without its partner, and vectors.sq8 alone reports graph.lumra
  // as the missing file.
  for (const Case& c : {Case{"graph.lumra", "vectors.bin"}, Case{"vectors.bin", "graph.lumra"},
                        Case{"vectors.sq8", "graph.lumra"}}) {
    wal_testing::write_file(join_path(dir(), c.lone), "x");
    for (bool create : {false, true}) {
      // Both entry points are tried, because open_or_create must not treat a damaged directory as
      // a new collection and create it.
      Result<std::shared_ptr<Database>> r =
          create ? Database::open_or_create(dir(), 3, Metric::Cosine, CreateOptions{}) : Database::open(dir());
      ASSERT_FALSE(r.ok()) << c.lone;
      EXPECT_EQ(r.error().message(),
                "io error: " + join_path(dir(), c.missing) + ": No such file or directory (os error 2)")
          << c.lone;
      // The failed opens must write nothing: the lone file stays the only entry, and its content
      // stays "x".
      EXPECT_EQ(dir_listing(dir()), std::set<std::string>{c.lone});
      EXPECT_EQ(wal_testing::read_file(join_path(dir(), c.lone)), "x");
    }
    // Removed so that the next case starts with only its own lone file.
    fs::remove(join_path(dir(), c.lone));
  }
}

// Only "not found" is an absent file: any other failure to read a status must
// never make a collection look new, since its next save would replace it.
TEST_F(DatabaseTest, UnreadableFileStatusIsAnErrorNotAnAbsentFile) {
  // Each name gets its own directory, holding a saved collection with one entry. Where a name has
  // no file after the save, fs::remove does nothing and the link is simply added.
  for (const char* name : {"graph.lumra", "vectors.bin", "vectors.sq8", "wal.lumra"}) {
    const std::string d = tmp_.file(std::string("loop_") + name);
    {
      auto db = open_new(d, 2);
      ASSERT_TRUE(DatabaseTestPeer::append(*db, insert("a", {1, 2})).ok());
      ASSERT_TRUE(db->save().ok());
    }
    const std::string p = join_path(d, name);
    fs::remove(p);
    fs::create_symlink(name, p);  // a link to itself: stat fails with ELOOP
    Result<std::shared_ptr<Database>> r = Database::open_or_create(d, 2, Metric::Euclidean, CreateOptions{});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << name;
    r = Database::open(d);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << name;
  }
}

// The expected graph file is 13 + 24 + 8 = 45 bytes, matching the three hex pieces and the
// file_size check.
TEST_F(DatabaseTest, EmptyCollectionSavesFortyFiveBytesAndReopensWithItsParameters) {
  {
    CreateOptions o;
    o.m = 12;
    o.ef_construction = 99;
    auto r = Database::open_or_create(dir(), 4, Metric::Cosine, o);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)->save().ok());
  }
  // With quantize left at its default, no sq8 file is written, and no log file appears because
  // nothing was appended.
  EXPECT_EQ(dir_listing(dir()), (std::set<std::string>{"graph.lumra", "vectors.bin"}));
  EXPECT_EQ(wal_testing::hex(wal_testing::read_file(join_path(dir(), "graph.lumra"))),
            "47575348020000000400000000"
            "0c00000063000000ffffffff000000000000000000000000"
            "4154454d00000000");
  EXPECT_EQ(fs::file_size(join_path(dir(), "graph.lumra")), 45u);
  EXPECT_EQ(fs::file_size(join_path(dir(), "vectors.bin")), 0u);

  // The given dim, metric and parameters are ignored for a saved collection.
  CreateOptions other;
  other.m = 30;
  other.ef_construction = 7;
  auto r = Database::open_or_create(dir(), 8, Metric::DotProduct, other);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->dim(), 4u);
  EXPECT_EQ((*r)->metric(), Metric::Cosine);
  EXPECT_EQ(DatabaseTestPeer::index(**r).m(), 12u);
  EXPECT_EQ(DatabaseTestPeer::index(**r).ef_construction(), 99u);
  // Quantize stays off because the saved collection was created without it, even though `other`
  // comes from a fresh CreateOptions.
  EXPECT_FALSE((*r)->quantize());
}

// A filled collection: inserts with metadata, deletions, updates.
std::vector<WalRecord> mixed_log(size_t dim) {
  // There are 300 filler entries, two of them removed, so 298 stay live: the update, the metadata
  // clear and the upsert change no count.
  std::vector<WalRecord> log = filler(300, dim);
  log.push_back(remove("id7"));
  log.push_back(remove("id100"));
  log.push_back(update("id3", std::vector<float>(dim, 0.5f), MetadataChange::Replaced, R"({"g":"x"})"));
  log.push_back(update("id4", std::nullopt, MetadataChange::Cleared));
  log.push_back(insert("id5", std::vector<float>(dim, -1.0f)));  // upsert clears its metadata
  return log;
}

TEST_F(DatabaseTest, SavedCollectionReopensWithEverything) {
  constexpr size_t kDim = 6;
  // The log is written before the open, so the open itself builds the state by replaying it.
  append_log(dir(), mixed_log(kDim));
  auto db = open_new(dir(), kDim, /*quantize=*/true);
  const State before = state_of(*db);
  EXPECT_EQ(before.entries.size(), 298u);
  EXPECT_EQ(before.entries.at("id3").second, R"({"g":"x"})");
  EXPECT_EQ(before.entries.at("id5").second, "<none>");
  const index::HnswIndex& old_index = DatabaseTestPeer::index(*db);
  ASSERT_TRUE(db->save().ok());
  EXPECT_EQ(dir_listing(dir()), (std::set<std::string>{"graph.lumra", "vectors.bin", "vectors.sq8"}));
  const std::string vectors_once = wal_testing::read_file(join_path(dir(), "vectors.bin"));
  // A second save with nothing changed must give a byte-identical vectors.bin.
  ASSERT_TRUE(db->save().ok());
  EXPECT_EQ(wal_testing::read_file(join_path(dir(), "vectors.bin")), vectors_once);

  auto again = reopen_copy(dir());
  ASSERT_TRUE(again);
  EXPECT_EQ(state_of(*again), before);
  EXPECT_TRUE(again->quantize());
  // A second opening must match the first in entries and in graph structure: entry point, levels,
  // tombstones, norms and every neighbor list.
  EXPECT_TRUE(again->quantized_search());  // the SQ8 file's codes are installed
  const index::HnswIndex& idx = DatabaseTestPeer::index(*again);
  EXPECT_TRUE(idx.vector_store().is_mapped());
  EXPECT_EQ(idx.entry_point(), old_index.entry_point());
  EXPECT_EQ(idx.max_level(), old_index.max_level());
  EXPECT_EQ(idx.deleted(), old_index.deleted());
  EXPECT_EQ(idx.norms(), old_index.norms());
  // Every slot is compared, tombstones included, on each of its layers from 0 up to its own level.
  for (uint32_t slot = 0; slot < idx.node_count(); ++slot) {
    ASSERT_EQ(idx.level(slot), old_index.level(slot));
    for (size_t layer = 0; layer <= idx.level(slot); ++layer) {
      const auto a = idx.neighbors(slot, layer), b = old_index.neighbors(slot, layer);
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << slot << " " << layer;
    }
  }
  // Deleted slots stay tombstones; the metadata index holds the live metadata only.
  const uint32_t slot7 = 7;
  // Slot 7 held id7, which mixed_log removed, so after a save and reopen it must still be a
  // tombstone rather than being reused.
  EXPECT_TRUE(idx.is_deleted(slot7));
  const CandidateSet g0 = DatabaseTestPeer::metadata_index(*again).candidates(Filter::eq("g", JsonValue::unsigned_number(0)));
  ASSERT_TRUE(g0.has_value());
  EXPECT_EQ(g0->size(), 50u);
  const CandidateSet gx = DatabaseTestPeer::metadata_index(*again).candidates(Filter::eq("g", JsonValue::string("x")));
  ASSERT_TRUE(gx.has_value());
  EXPECT_EQ(gx->size(), 1u);
}


TEST_F(DatabaseTest, DroppedRecordComesBackFromItsLogAndTheSameLogGivesTheSameState) {
  constexpr size_t kDim = 5;
  append_log(dir(), mixed_log(kDim));
  State first;
  {
    // This handle is closed without a save, so afterwards the directory holds only the log and the
    // next open replays the same records.
    auto db = open_new(dir(), kDim);
    first = state_of(*db);
  }
  EXPECT_EQ(dir_listing(dir()), (std::set<std::string>{"wal.lumra"}));
  auto db = open_new(dir(), kDim);
  EXPECT_EQ(state_of(*db), first);
  EXPECT_EQ(first.entries.size(), 298u);
  // Over saved files too: two openings without a save replay the same frames.
  ASSERT_TRUE(db->save().ok());
  db.reset();
  // These records are added after the save, so each later open replays them on top of the saved
  // files.
  append_log(dir(), {insert("late", std::vector<float>(kDim, 2.0f)), remove("id1")});
  State with_log = state_of(*reopen(dir()));
  // Opening twice with no save in between must replay the same frames and give equal states.
  EXPECT_EQ(state_of(*reopen(dir())), with_log);
  EXPECT_EQ(with_log.entries.count("late"), 1u);
  EXPECT_EQ(with_log.entries.count("id1"), 0u);
}

// Expected outcome: a takes slot 0, b takes slot 1 (deleted later), the new b takes slot 2 and d
// takes slot 3. That gives node_count 4, one tombstone, and live entries a, b and d. The 3-float
// rows for c and a are dropped. The update of a keeps a2 but takes {"m":true}.
TEST_F(DatabaseTest, ReplayAppliesEachRecordKind) {
  const std::vector<float> a1{1, 1}, a2{2, 2}, b1{3, 3};
  append_log(dir(), {
      insert("a", a1, R"({"k":1})"),
      insert("a", a2),                                                       // upsert: no metadata clears it
      insert("b", b1, R"({"k":2})"),
      remove("b"),
      insert("b", b1, R"({"k":3})"),                                         // new slot; slot 1 stays a tombstone
      update("ghost", std::vector<float>{9, 9}, MetadataChange::Replaced, R"({"x":1})"),  // absent: dropped
      update("a", std::vector<float>{1, 2, 3}, MetadataChange::Replaced, R"({"m":true})"),  // vector ignored
      insert("c", {5, 5, 5}),                                                // other dimension: dropped
      insert("a", {7, 7, 7}, R"({"lost":1})"),                               // dropped for a present id too
      insert("d", {4, 4}, R"({"k":4})"),
      update("d", std::nullopt, MetadataChange::Cleared),
      remove("nobody"),
  });
  auto db = open_new(dir(), 2);
  const State s = state_of(*db);
  EXPECT_EQ(s.node_count, 4u);
  EXPECT_EQ(s.deleted, 1u);
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries.at("a"), std::make_pair(a2, std::string(R"({"m":true})")));
  EXPECT_EQ(s.entries.at("b"), std::make_pair(b1, std::string(R"({"k":3})")));
  EXPECT_EQ(s.entries.at("d").second, "<none>");
  // The reinserted b must map to its new slot, while slot 1 keeps an empty id.
  EXPECT_EQ(DatabaseTestPeer::id_map(*db).at("b"), 2u);
  EXPECT_TRUE(DatabaseTestPeer::index(*db).is_deleted(1));
  EXPECT_TRUE(DatabaseTestPeer::ids(*db)[1].empty());
  const MetadataIndex& mi = DatabaseTestPeer::metadata_index(*db);
  EXPECT_EQ(mi.value_count("k"), 1u);  // only b's 3: a's, the old b's and d's values are gone
}

TEST_F(DatabaseTest, BatchedReplayGivesTheSameSlotsAsOneByOne) {
  constexpr size_t kDim = 4;
  std::vector<WalRecord> log = filler(400, kDim);
  // The repeat of id10 lies within a run of inserts, so batched replay must still apply it as an
  // upsert of the existing slot and keep its metadata.
  log.push_back(insert("id10", std::vector<float>(kDim, 3.0f), R"({"again":1})"));  // a repeat inside the run
  std::vector<WalRecord> more = filler(200, kDim, "x");
  log.insert(log.end(), more.begin(), more.end());
  append_log(dir(), log);
  // Replay is switched off and on here, and both openings of the same log must agree on state and
  // on the id held at each slot.
  set_replay_batching(false);
  State one_by_one;
  std::vector<std::string> one_by_one_ids;
  {
    auto db = open_new(dir(), kDim);
    one_by_one = state_of(*db);
    one_by_one_ids = DatabaseTestPeer::ids(*db);
  }
  set_replay_batching(true);
  auto batched = open_new(dir(), kDim);
  EXPECT_EQ(state_of(*batched), one_by_one);
  EXPECT_EQ(DatabaseTestPeer::ids(*batched), one_by_one_ids);
  EXPECT_EQ(state_of(*batched).entries.at("id10").second, R"({"again":1})");
}

TEST_F(DatabaseTest, ChangesAfterATornLogTailSurviveTheNextOpen) {
  append_log(dir(), {insert("a", {1, 1}), insert("b", {2, 2})});
  // Bytes appended after the two whole records stand in for a torn tail. The open keeps the two
  // records, and a record appended afterwards must still be readable at the next open.
  wal_testing::append_file(join_path(dir(), "wal.lumra"), std::string("\x01\x40\x00\x00\x00garbage", 12));
  {
    auto db = open_new(dir(), 2);
    ASSERT_EQ(state_of(*db).entries.size(), 2u);
    ASSERT_TRUE(DatabaseTestPeer::append(*db, insert("c", {3, 3})).ok());
  }
  auto db = open_new(dir(), 2);
  EXPECT_EQ(state_of(*db).entries.size(), 3u);
}

TEST_F(DatabaseTest, Sq8FileFollowsTheQuantizeFlag) {
  append_log(dir(), filler(20, 3));
  {
    // A stale sq8 file written while quantize is off must be removed by the save, leaving only the
    // graph and vectors files.
    auto db = open_new(dir(), 3, /*quantize=*/false);
    wal_testing::write_file(join_path(dir(), "vectors.sq8"), "stale");
    ASSERT_TRUE(db->save().ok());
    EXPECT_EQ(dir_listing(dir()), (std::set<std::string>{"graph.lumra", "vectors.bin"}));
  }
  {
    auto db = reopen(dir());
    EXPECT_FALSE(db->quantize());
    EXPECT_FALSE(db->quantized_search());
    // A stale file that cannot be removed fails the save rather than coming back at the next open.
    fs::create_directories(join_path(dir(), "vectors.sq8/inside"));
    Result<void> r = db->save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    fs::remove_all(join_path(dir(), "vectors.sq8"));
  }
  {
    // quantize set: written even though quantized search is off in memory.
    auto db = open_new(dir(), 3, /*quantize=*/true);
    EXPECT_TRUE(db->quantize());
    EXPECT_FALSE(db->quantized_search());
    ASSERT_TRUE(db->save().ok());
  }
  auto db = reopen(dir());
  EXPECT_TRUE(db->quantize());
  EXPECT_TRUE(db->quantized_search());
  // The expected size is 4 fixed bytes, plus 8 per dimension, plus one byte for each of the 20
  // rows times 3 dimensions: 4 + 24 + 60 = 88.
  EXPECT_EQ(fs::file_size(join_path(dir(), "vectors.sq8")), 4u + 8 * 3 + 20 * 3);
}

TEST_F(DatabaseTest, SaveRenamesOverTheMappedVectorsFile) {
  append_log(dir(), filler(50, 8));
  // The first save leaves files that the reopen maps, so the second save replaces vectors.bin
  // while this handle still maps it.
  ASSERT_TRUE(open_new(dir(), 8)->save().ok());
  auto db = reopen(dir());
  const index::HnswIndex& idx = DatabaseTestPeer::index(*db);
  ASSERT_TRUE(idx.vector_store().is_mapped());
  const State before = state_of(*db);
  ASSERT_TRUE(DatabaseTestPeer::append(*db, remove("id0")).ok());  // the log must go with the save
  ASSERT_TRUE(db->save().ok());
  // The rename leaves the handle's mapping in place, and the newly written file must hold the same
  // rows for a fresh opening.
  EXPECT_TRUE(idx.vector_store().is_mapped());
  EXPECT_EQ(state_of(*db), before);  // the old view still reads the same rows
  EXPECT_EQ(state_of(*reopen_copy(dir())), before);

  // The first change of a stored vector copies the rows into memory; the next
  // save writes the copy.
  db.reset();
  append_log(dir(), {update("id2", std::vector<float>(8, 9.0f), MetadataChange::Unchanged)});
  db = reopen(dir());
  // Replaying a vector update is that first change, so the reopened store is no longer mapped.
  EXPECT_FALSE(DatabaseTestPeer::index(*db).vector_store().is_mapped());
  ASSERT_TRUE(db->save().ok());
  EXPECT_EQ(state_of(*reopen_copy(dir())).entries.at("id2").first, std::vector<float>(8, 9.0f));
}

TEST_F(DatabaseTest, TwoHandlesOnOneDirectorySaveWithoutInterleaving) {
  append_log(dir(), filler(200, 16));
  auto a = open_new(dir(), 16, true);
  auto b = open_new(dir(), 16, true);
  // Both opens of one directory share one handle, so the two threads save the same collection
  // concurrently.
  ASSERT_EQ(a, b);
  std::atomic<int> failures{0};
  auto saver = [&](Database& db) {
    // There are 15 saves per thread; any failure counts, and afterwards the directory must hold
    // exactly the three data files.
    for (int i = 0; i < 15; ++i) {
      if (!db.save().ok()) failures.fetch_add(1);
    }
  };
  std::thread ta(saver, std::ref(*a)), tb(saver, std::ref(*b));
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(dir_listing(dir()), (std::set<std::string>{"graph.lumra", "vectors.bin", "vectors.sq8"}));
  EXPECT_EQ(state_of(*reopen_copy(dir())).entries, state_of(*a).entries);
}

TEST_F(DatabaseTest, RepeatedIdAndMismatchedFilesAreCorrupt) {
  // Builds a two-slot, dimension-1 index by hand, each slot listing the other as its one neighbor,
  // then writes it with both slots under the id "same".
  index::HnswIndex::Parts p;
  p.dim = 1;
  p.m = 2;
  p.entry_point = 0;
  p.store.owned() = {1, 2};
  p.norms = {1, 2};
  p.levels = {0, 0};
  p.list_sizes = {1, 1};
  p.list_slots = {1, 0};
  const index::HnswIndex idx = index::HnswIndex::assemble(std::move(p));
  const MetadataRecordRef records[] = {{0, "same", nullptr}, {1, "same", nullptr}};
  fs::create_directories(dir());
  const DbPaths paths = database_file_paths(dir());
  ASSERT_TRUE(write_file_synced(paths.graph_path, [&](BufferedWriter& w) { return write_graph_file(w, idx, records); }).ok());
  ASSERT_TRUE(write_file_synced(paths.vectors_path, [&](BufferedWriter& w) { return write_vectors_file(w, idx); }).ok());
  // One id at two live slots would leave one of them live under no id.
  Result<std::shared_ptr<Database>> repeated = Database::open(dir());
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message(), "corrupt data: slots 0 and 1 have the same id");
  // A vectors file of another save: the loader refuses the pair.
  wal_testing::truncate_by(paths.vectors_path, 4);
  for (bool create : {false, true}) {
    Result<std::shared_ptr<Database>> r =
        create ? Database::open_or_create(dir(), 1, Metric::Cosine, CreateOptions{}) : Database::open(dir());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptData) << r.error().message();
  }
}

}  // namespace
}  // namespace lumra::engine
