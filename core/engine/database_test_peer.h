#pragma once

// The one window the tests have into a record's private state.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/database.h"

namespace lumra::engine {

// Reads the private parts of a record; the record must be quiescent.
class DatabaseTestPeer {
 public:
  static const index::HnswIndex& index(const Database& db) { return db.index_; }
  static const std::vector<std::string>& ids(const Database& db) { return db.ids_; }
  static const std::vector<std::optional<JsonValue>>& metadata(const Database& db) { return db.metadata_; }
  static const IdMap& id_map(const Database& db) { return db.id_map_; }
  static const MetadataIndex& metadata_index(const Database& db) { return db.metadata_index_; }
  // The record's reader-writer locks, for tests that hold one to see who waits.
  static RwLock& id_map_lock(const Database& db) { return db.id_map_mu_; }
  static RwLock& index_lock(const Database& db) { return db.index_mu_; }
  static RwLock& metadata_lock(const Database& db) { return db.metadata_mu_; }
  static RwLock& metadata_index_lock(const Database& db) { return db.metadata_index_mu_; }
  // Appends through the record's own log writer, as a write does.
  static Result<void> append(Database& db, const WalRecord& record) {
    std::lock_guard lock(db.wal_mu_);
    return db.wal_.append(record);
  }
};

}  // namespace lumra::engine
