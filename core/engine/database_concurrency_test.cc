/*
 * Runs several threads against one collection and checks what they observe while they run and what
 * holds once they stop. The threads share a stop flag and a failure counter; the main thread
 * sleeps, sets the flag, joins every thread and only then checks state, so the later checks see no
 * concurrent writer. The first test mixes writers, batches, searches, readers, compaction and
 * saves, then compares the entries in memory with a reopen from disk. The second checks filtered
 * counts and searches while compaction renumbers slots. The third holds each lock in turn and
 * checks which non-waiting readers report busy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/database.h"
#include "core/engine/database_ops_test_util.h"
#include "core/engine/database_test_peer.h"
#include "core/engine/json_writer.h"
#include "core/engine/wal_test_util.h"

namespace lumra::engine {
namespace {

using ops_testing::BatchBuilder;
using ops_testing::expect_invariants;
using ops_testing::json;
using wal_testing::TempDir;

constexpr size_t kDim = 8;

// Meant for use after all writers have stopped, so every listed id must still resolve; a failed
// lookup is recorded as a failure and left out of the map.
std::map<std::string, Entry> snapshot(const Database& db) {
  std::map<std::string, Entry> out;
  for (const std::string& id : db.list_ids()) {
    auto e = db.get_entry(id);
    EXPECT_TRUE(e.ok()) << id;
    if (e.ok()) out[id] = std::move(e).value();
  }
  return out;
}

// Writers, batch writers, searchers, readers, a compactor and a saver on one
// collection at once; afterwards the record's invariants hold, and a reopen
// (the last save plus the log) gives back exactly the entries in memory.
TEST(DatabaseConcurrencyTest, MixedOperationsKeepTheRecordConsistent) {
  TempDir dir;
  auto opened = Database::open_or_create(dir.path(), kDim, Metric::Euclidean, CreateOptions{8, 32, false});
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Database> db = std::move(opened).value();

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // ADD_FAILURE is usable from worker threads, but it does not stop them. The counter lets the
  // main thread assert zero failures before it relies on the final state.
  const auto fail = [&](const std::string& what) {
    ADD_FAILURE() << what;
    failures.fetch_add(1);
  };
  const auto vector_from = [](std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(kDim);
    for (float& x : v) x = u(rng);
    return v;
  };
  const auto metadata_from = [](std::mt19937& rng) {
    // g takes values 0 to 3, so g1 matches about a quarter of entries and g_high about half.
    return json("{\"g\":" + std::to_string(rng() % 4) + "}");
  };
  const Filter g1 = Filter::eq("g", JsonValue::unsigned_number(1));
  const Filter g_high = Filter::gte("g", 2);

  std::vector<std::thread> threads;
  // Single writes over a small id space, so they meet each other and the batches.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      while (!stop.load()) {
        // With only 40 ids, the two threads keep hitting the same entries, including ids that are
        // absent or already present.
        const std::string id = "s" + std::to_string(rng() % 40);
        std::vector<float> v = vector_from(rng);
        switch (rng() % 5) {
          case 0: {
            auto r = db->add(id, v, metadata_from(rng));
            // An add may find the id already taken, and an update may find it gone. Upsert and
            // delete_id must always succeed, even on an absent id.
            if (!r.ok() && r.error().kind() != ErrorKind::AlreadyExists) fail("add: " + r.error().message());
            break;
          }
          case 1:
            if (!db->upsert(id, v, metadata_from(rng)).ok()) fail("upsert");
            break;
          case 2: {
            auto r = db->update(id, v, metadata_from(rng));
            if (!r.ok() && r.error().kind() != ErrorKind::NotFound) fail("update: " + r.error().message());
            break;
          }
          default:
            if (!db->delete_id(id).ok()) fail("delete");
        }
      }
    });
  }
  // Batches, some past 128 items so the parallel link phase runs, and delete_many.
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    for (int round = 0; !stop.load(); ++round) {
      BatchBuilder batch;
      // Every fourth round sends 150 items, otherwise 1 to 20. Ids are drawn from 400 with
      // repeats, so add_batch may meet AlreadyExists.
      const size_t n = round % 4 == 0 ? 150 : 1 + rng() % 20;
      for (size_t i = 0; i < n; ++i) batch.item("b" + std::to_string(rng() % 400), vector_from(rng), metadata_from(rng));
      if (round % 3 == 0) {
        auto r = db->add_batch(batch.take());
        if (!r.ok() && r.error().kind() != ErrorKind::AlreadyExists) fail("add_batch: " + r.error().message());
      } else if (!db->upsert_batch(batch.take()).ok()) {
        fail("upsert_batch");
      }
      std::vector<std::string> doomed;
      for (int i = 0; i < 10; ++i) doomed.push_back("b" + std::to_string(rng() % 400));
      if (!db->delete_many(doomed).ok()) fail("delete_many");
    }
  });
  // Searches alone and in batches, with and without filters and bounds.
  threads.emplace_back([&] {
    std::mt19937 rng(11);
    while (!stop.load()) {
      BatchBuilder queries;
      for (int i = 0; i < 5; ++i) queries.item("", vector_from(rng));
      const Filter* filter = rng() % 2 ? &g1 : nullptr;
      // Asks for 5 results for each of 5 queries, with an optional distance bound of 4. The outer
      // result must hold one list per query even when a bound or filter leaves a list short.
      auto many = db->search_many(queries.rows(), 5, std::nullopt, filter, rng() % 2 ? std::optional<float>(4.0f) : std::nullopt);
      if (!many.ok() || many->size() != 5) fail("search_many");
      auto one = db->search(vector_from(rng), 5, 16, filter, std::nullopt);
      if (!one.ok()) fail("search");
      // If search_many failed, this iterates an empty vector, so the failure is counted only once.
      for (const auto& hits : many.ok() ? *many : std::vector<std::vector<SearchHit>>{}) {
        std::set<std::string> seen;
        for (const SearchHit& h : hits) {
          if (!seen.insert(h.id).second) fail("a repeated hit " + h.id);
          if (filter && !g1.matches(h.metadata)) fail("a hit outside the filter " + h.id);
        }
      }
    }
  });
  // Readers: counts, statistics, entries and ids.
  threads.emplace_back([&] {
    while (!stop.load()) {
      // Each figure is read under one lock, so it is consistent with itself.
      const DatabaseStats s = db->stats();
      // Each slot, live or deleted, accounts for 4 bytes times kDim floats, which is 32 bytes. For
      // example, 90 live and 10 deleted slots must report 3200 bytes. A compaction would break the
      // sum if the stats were read across two locks.
      if (s.num_vectors + s.num_deleted != s.memory_vectors_bytes / (4 * kDim)) fail("stats slots");
      // At most 440 ids ever exist (s0..s39, b0..b399); deleted slots never count.
      if (db->count(&g1) > 440 || db->count(&g_high) > 440 || db->count(nullptr) > 440) fail("count");
      for (const std::string& id : db->list_ids()) {
        auto e = db->get_entry(id);
        if (!e.ok() && e.error().kind() != ErrorKind::NotFound) fail("get_entry: " + e.error().message());
        if (e.ok() && e->vector.size() != kDim) fail("a short vector");
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      // Compaction must succeed while other threads write, and also when nothing is deleted.
      if (!db->compact().ok()) fail("compact");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto r = db->save();
      if (!r.ok()) fail("save: " + r.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  // ASSERT stops the test here, so the checks below never run on a state that a failed thread left
  // behind.
  ASSERT_EQ(failures.load(), 0);

  expect_invariants(*db);
  const std::map<std::string, Entry> before = snapshot(*db);
  EXPECT_EQ(db->count(nullptr), before.size());
  uint64_t g1_count = 0;
  for (const auto& [id, e] : before) g1_count += g1.matches(e.metadata) ? 1 : 0;
  EXPECT_EQ(db->count(&g1), g1_count);

  // Dropping the last reference closes the record, so the reopen has to rebuild from the saved
  // files and the log alone.
  db.reset();
  auto reopened = Database::open_or_create(dir.path(), kDim, Metric::Euclidean, CreateOptions{});
  ASSERT_TRUE(reopened.ok());
  const std::map<std::string, Entry> after = snapshot(**reopened);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, e] : before) {
    auto found = after.find(id);
    ASSERT_NE(found, after.end()) << id;
    // Vectors must come back bit for bit, not just approximately.
    EXPECT_EQ(found->second.vector, e.vector) << id;
    EXPECT_EQ(found->second.metadata, e.metadata) << id;
  }
  expect_invariants(**reopened);
}

// A filtered count is exact while compactions renumber the slots under it: 200
// entries hold {"g":1} throughout, among others that come and go.
TEST(DatabaseConcurrencyTest, FilteredCountsStayExactWhileCompactionsRenumber) {
  TempDir dir;
  auto opened = Database::open_or_create(dir.path(), kDim, Metric::Euclidean, CreateOptions{8, 32, false});
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Database> db = std::move(opened).value();
  // Every entry shares one vector, so search distances all tie and only the number of hits is
  // checked.
  const std::vector<float> v(kDim, 0.5f);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(db->add("f" + std::to_string(i), v, json(R"({"g":1})")).ok());
    ASSERT_TRUE(db->add("c" + std::to_string(i), v, json(R"({"g":2})")).ok());
  }
  const Filter g1 = Filter::eq("g", JsonValue::unsigned_number(1));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread churn([&] {
    // Each step deletes the oldest c entry and adds a new one. This keeps about 200 g:2 entries
    // live while deleted slots pile up for the compactor to renumber.
    for (int j = 200; !stop.load(); ++j) {
      (void)db->delete_id("c" + std::to_string(j - 200));
      (void)db->add("c" + std::to_string(j), v, json(R"({"g":2})"));
    }
  });
  std::thread compactor([&] {
    while (!stop.load()) EXPECT_TRUE(db->compact().ok());
  });
  std::thread counter([&] {
    while (!stop.load()) {
      // Exactly 200 f entries stay live throughout. Any other count means the filter was read
      // against slot numbers from a different compaction than the index.
      if (db->count(&g1) != 200) wrong.fetch_add(1);
      // A k of 1000 is larger than the roughly 400 live entries, so the filtered search must
      // return all 200 g:1 entries.
      auto hits = db->search(v, 1000, std::nullopt, &g1, std::nullopt);
      if (!hits.ok() || hits->size() != 200) wrong.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop.store(true);
  churn.join();
  compactor.join();
  counter.join();
  EXPECT_EQ(wrong.load(), 0);
  expect_invariants(*db);
}

// Each reader told not to wait answers busy exactly while another thread holds
// a lock it needs for writing, and otherwise as its waiting form does, also
// beside another reader; the waiting form, started while the lock is held,
// answers once it is free.
TEST(DatabaseConcurrencyTest, ReadersThatMayNotWaitAreBusyOnlyWhileALockTheyNeedIsWritten) {
  TempDir dir;
  auto opened = Database::open_or_create(dir.path(), kDim, Metric::Euclidean, CreateOptions{8, 32, false});
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Database> db = std::move(opened).value();
  // Adding and deleting c leaves one deleted slot, so the deleted counts and stats are nonzero and
  // show a difference from live counts.
  ASSERT_TRUE(db->add("a", std::vector<float>(kDim, 0.25f), json(R"({"g":1})")).ok());
  ASSERT_TRUE(db->add("b", std::vector<float>(kDim, 0.5f), json(R"({"g":2})")).ok());
  ASSERT_TRUE(db->add("c", std::vector<float>(kDim, 0.75f), std::nullopt).ok());
  ASSERT_TRUE(db->delete_id("c").ok());
  const Filter g1 = Filter::eq("g", JsonValue::unsigned_number(1));

  // Bit i stands for locks[i], which is how the needs masks below are tested.
  enum Lock : uint8_t { IdMap = 1, Index = 2, Metadata = 4, MetadataIndex = 8 };
  RwLock* const locks[] = {&DatabaseTestPeer::id_map_lock(*db), &DatabaseTestPeer::index_lock(*db),
                           &DatabaseTestPeer::metadata_lock(*db), &DatabaseTestPeer::metadata_index_lock(*db)};
  // Every answer as text, so that one table holds readers of every type.
  using Answer = std::optional<std::string>;
  // A missing answer means the reader reported busy and stays empty. Any other answer is turned
  // into text so that every reader can be compared in one table.
  const auto shown = [](const auto& answer, auto show) -> Answer {
    if (!answer) return std::nullopt;
    return show(*answer);
  };
  const auto number = [](auto n) { return std::to_string(n); };
  const struct {
    const char* name;
    uint8_t needs;
    std::function<Answer(LockWait)> read;
  } readers[] = {
      {"get_entry", IdMap | Index | Metadata,
       [&](LockWait w) {
         return shown(db->get_entry("a", w), [](const Result<Entry>& r) {
           std::string text = std::to_string(r->vector.at(0)) + " ";
           write_json(text, r->metadata.value());
           return text;
         });
       }},
      {"list_ids", IdMap,
       [&](LockWait w) {
         return shown(db->list_ids(w), [](std::vector<std::string> ids) {
           std::sort(ids.begin(), ids.end());
           std::string text;
           for (const std::string& id : ids) text += id + " ";
           return text;
         });
       }},
      {"contains", IdMap, [&](LockWait w) { return shown(db->contains("a", w), number); }},
      {"count", Index, [&](LockWait w) { return shown(db->count(nullptr, w), number); }},
      {"count filtered", Index | Metadata | MetadataIndex,
       [&](LockWait w) { return shown(db->count(&g1, w), number); }},
      {"stats", Index,
       [&](LockWait w) {
         return shown(db->stats(w), [](const DatabaseStats& s) {
           return std::to_string(s.num_vectors) + " " + std::to_string(s.num_deleted);
         });
       }},
      {"metric_code", Index, [&](LockWait w) { return shown(db->metric_code(w), number); }},
      {"metric", Index,
       [&](LockWait w) { return shown(db->metric(w), [](Metric m) { return std::string(metric_name(m)); }); }},
      {"live_count", Index, [&](LockWait w) { return shown(db->live_count(w), number); }},
      {"total_slots", Index, [&](LockWait w) { return shown(db->total_slots(w), number); }},
      {"deleted_count", Index, [&](LockWait w) { return shown(db->deleted_count(w), number); }},
      {"quantized_search", Index, [&](LockWait w) { return shown(db->quantized_search(w), number); }},
  };
  // The reads run on another thread so that they contend with the locks this thread holds, as any
  // other thread would.
  const auto elsewhere = [](const std::function<Answer(LockWait)>& read, LockWait w) {
    return std::async(std::launch::async, read, w);
  };

  for (const auto& reader : readers) {
    // The reference answer is taken with nothing held, using the waiting form.
    const Answer expected = reader.read(LockWait::Block);
    ASSERT_TRUE(expected.has_value()) << reader.name;
    EXPECT_EQ(elsewhere(reader.read, LockWait::Try).get(), expected) << reader.name << ", nothing held";
    for (size_t i = 0; i < std::size(locks); ++i) {
      const bool needed = (reader.needs & (1u << i)) != 0;
      {
        // A lock held for reading must never make a non-waiting reader busy.
        std::shared_lock beside(*locks[i]);
        EXPECT_EQ(elsewhere(reader.read, LockWait::Try).get(), expected) << reader.name << ", lock " << i << " read";
      }
      // While held for writing, the non-waiting form must be busy exactly when the reader needs
      // lock i. Otherwise it must give the full answer.
      std::unique_lock held(*locks[i]);
      EXPECT_EQ(elsewhere(reader.read, LockWait::Try).get(), needed ? std::nullopt : expected)
          << reader.name << ", lock " << i << " written";
      // The waiting form starts while the lock is held. It must return the reference answer after
      // the unlock, not a busy result.
      std::future<Answer> waiting = elsewhere(reader.read, LockWait::Block);
      held.unlock();
      EXPECT_EQ(waiting.get(), expected) << reader.name << ", lock " << i << " released";
    }
  }
}

}  // namespace
}  // namespace lumra::engine
