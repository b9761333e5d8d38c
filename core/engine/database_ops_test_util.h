#pragma once

// Helpers for tests of collection operations: batches built from plain
// vectors, and a check of the record's invariants from the inside.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/database.h"
#include "core/engine/database_test_peer.h"
#include "core/engine/json_reader.h"

namespace lumra::engine {
namespace ops_testing {

inline JsonValue json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : JsonValue();
}

// Rows and items of one batch; the items borrow the builder's block, so the
// builder must outlive the call that takes them.
class BatchBuilder {
 public:
  BatchBuilder& item(std::string id, const std::vector<float>& vector, std::optional<JsonValue> metadata = {}) {
    ids_.push_back(std::move(id));
    block_.insert(block_.end(), vector.begin(), vector.end());
    lengths_.push_back(vector.size());
    any_metadata_ = any_metadata_ || metadata.has_value();
    metadata_.push_back(std::move(metadata));
    return *this;
  }
  // The items; the metadata list is empty when no item has metadata.
  BatchItems take() const {
    BatchItems items;
    items.ids = ids_;
    items.vectors.floats = block_;
    items.vectors.lengths = lengths_;
    if (any_metadata_) items.metadata = metadata_;
    return items;
  }
  Rows rows() const { return Rows{block_, lengths_}; }

 private:
  std::vector<std::string> ids_;
  std::vector<float> block_;
  std::vector<size_t> lengths_;
  std::vector<std::optional<JsonValue>> metadata_;
  bool any_metadata_ = false;
};

// The record's invariants between operations: columns with one entry per
// node, the id map naming exactly the live slots and their ids, tombstones
// empty, and the metadata index equal to one rebuilt from the column.
inline void expect_invariants(const Database& db) {
  const auto& index = DatabaseTestPeer::index(db);
  const auto& ids = DatabaseTestPeer::ids(db);
  const auto& metadata = DatabaseTestPeer::metadata(db);
  const auto& id_map = DatabaseTestPeer::id_map(db);
  const size_t nodes = index.node_count();
  ASSERT_EQ(ids.size(), nodes);
  ASSERT_EQ(metadata.size(), nodes);
  EXPECT_EQ(id_map.size(), index.live_count());
  EXPECT_EQ(index.live_count() + index.deleted_count(), nodes);
  for (const auto& [id, slot] : id_map) {
    ASSERT_LT(slot, nodes) << id;
    EXPECT_FALSE(index.is_deleted(slot)) << id;
    EXPECT_EQ(ids[slot], id);
  }
  for (uint32_t slot = 0; slot < nodes; ++slot) {
    if (!index.is_deleted(slot)) continue;
    EXPECT_TRUE(ids[slot].empty()) << slot;
    EXPECT_FALSE(metadata[slot].has_value()) << slot;
  }

  MetadataIndex rebuilt;
  std::unordered_set<uint32_t> deleted;
  for (uint32_t slot : index.deleted()) deleted.insert(slot);
  rebuilt.rebuild(metadata, deleted);
  const MetadataIndex& live = DatabaseTestPeer::metadata_index(db);
  EXPECT_EQ(live.field_count(), rebuilt.field_count());
  std::set<std::string> fields;
  for (uint32_t slot = 0; slot < nodes; ++slot) {
    if (!metadata[slot] || !metadata[slot]->is_object()) continue;
    for (const auto& [field, value] : metadata[slot]->as_object()) {
      fields.insert(field);
      const Filter eq = Filter::eq(field, value);
      EXPECT_EQ(live.candidates(eq), rebuilt.candidates(eq)) << field;
    }
  }
  for (const std::string& field : fields) EXPECT_EQ(live.value_count(field), rebuilt.value_count(field)) << field;
}

}  // namespace ops_testing
}  // namespace lumra::engine
