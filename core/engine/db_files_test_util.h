#pragma once

// Helpers for tests that fill collections through their log, look inside the
// record and compare whole states.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/engine/database.h"
#include "core/engine/database_test_peer.h"
#include "core/engine/json_reader.h"
#include "core/engine/json_writer.h"
#include "core/engine/wal_test_util.h"
#include "core/engine/wal_writer.h"

namespace lumra::engine {
namespace db_testing {

using wal_testing::TempDir;

inline WalRecord insert(std::string id, std::vector<float> v, std::optional<std::string> json = std::nullopt) {
  WalRecord::Insert r{std::move(id), std::move(v), std::nullopt};
  if (json) r.metadata = parse_json(*json).value();
  return r;
}
inline WalRecord remove(std::string id) { return WalRecord::Delete{std::move(id)}; }
inline WalRecord update(std::string id, std::optional<std::vector<float>> v, MetadataChange change,
                        std::optional<std::string> json = std::nullopt) {
  WalRecord::Update r{std::move(id), std::move(v), change, JsonValue()};
  if (json) r.metadata = parse_json(*json).value();
  return r;
}

// Appends records to the log in dir, as an earlier process would have.
inline void append_log(const std::string& dir, const std::vector<WalRecord>& records) {
  std::filesystem::create_directories(dir);
  WalWriter w(join_path(dir, "wal.lumra"));
  ASSERT_TRUE(w.append_all(records).ok());
}

// n entries of dim floats; every third has metadata {"g": i % 2, "i": i}.
inline std::vector<WalRecord> filler(size_t n, size_t dim, const std::string& prefix = "id") {
  std::vector<WalRecord> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (size_t j = 0; j < dim; ++j) v[j] = static_cast<float>((i * 31 + j * 17) % 101) / 7.0f - 5.0f;
    std::optional<std::string> md;
    if (i % 3 == 0) md = "{\"g\":" + std::to_string(i % 2) + ",\"i\":" + std::to_string(i) + "}";
    out.push_back(insert(prefix + std::to_string(i), std::move(v), md));
  }
  return out;
}

// Everything a user can observe of the entries, plus the slots' tombstones.
struct State {
  std::map<std::string, std::pair<std::vector<float>, std::string>> entries;  // id -> vector, metadata JSON
  size_t node_count = 0;
  size_t deleted = 0;
  bool operator==(const State&) const = default;
};

inline std::string json_or_none(const std::optional<JsonValue>& v) { return v ? to_json(*v) : "<none>"; }

// The record's state, after checking its invariants.
inline State state_of(const Database& db) {
  const index::HnswIndex& idx = DatabaseTestPeer::index(db);
  const auto& ids = DatabaseTestPeer::ids(db);
  const auto& md = DatabaseTestPeer::metadata(db);
  State s;
  s.node_count = idx.node_count();
  s.deleted = idx.deleted_count();
  EXPECT_EQ(ids.size(), idx.node_count());
  EXPECT_EQ(md.size(), idx.node_count());
  EXPECT_EQ(DatabaseTestPeer::id_map(db).size(), idx.live_count());
  for (const auto& [id, slot] : DatabaseTestPeer::id_map(db)) {
    EXPECT_LT(slot, idx.node_count());
    EXPECT_FALSE(idx.is_deleted(slot)) << id;
    EXPECT_EQ(ids.at(slot), id);
    const std::span<const float> v = idx.get_vector(slot);
    s.entries[id] = {std::vector<float>(v.begin(), v.end()), json_or_none(md.at(slot))};
  }
  for (uint32_t slot : idx.deleted()) {
    EXPECT_TRUE(ids.at(slot).empty());
    EXPECT_FALSE(md.at(slot).has_value());
  }
  return s;
}

inline std::set<std::string> dir_listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Every regular file of dir by name, with its bytes.
inline std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().filename().string()] = wal_testing::read_file(e.path().string());
  }
  return files;
}

inline std::shared_ptr<Database> open_new(const std::string& dir, size_t dim, bool quantize = false,
                                          Metric metric = Metric::Euclidean) {
  CreateOptions o;
  o.m = 8;
  o.ef_construction = 40;
  o.quantize = quantize;
  Result<std::shared_ptr<Database>> r = Database::open_or_create(dir, dim, metric, o);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

inline std::shared_ptr<Database> reopen(const std::string& dir) {
  Result<std::shared_ptr<Database>> r = Database::open(dir);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

// Opens a fresh copy of dir's files: a record read from the disk even while
// dir's own record is open (a directory has one record per process).
inline std::shared_ptr<Database> reopen_copy(const std::string& dir) {
  static int copies = 0;
  const std::string copy = dir + ".copy" + std::to_string(++copies);
  std::filesystem::remove_all(copy);
  std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
  return reopen(copy);
}

}  // namespace db_testing
}  // namespace lumra::engine
