#include "core/engine/metadata_index.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/util/check.h"
#include "core/util/hash.h"

namespace lumra::engine {
namespace {

// A NaN equals no value, so no filter can find it: indexing one would only add
// an entry per slot that no lookup, removal included, could ever reach.
bool indexable(const JsonValue& v) {
  if (!v.is_scalar()) return false;
  return !(v.is_number() && v.number_kind() == JsonValue::NumberKind::Float && std::isnan(v.as_float()));
}

}  // namespace

SlotSet::SlotSet() : key_(fresh_hash_key()) {}

SlotSet::SlotSet(SlotSet&& other) noexcept
    : cells_(std::move(other.cells_)), size_(std::exchange(other.size_, 0)), key_(other.key_) {
  other.cells_.clear();
}

SlotSet& SlotSet::operator=(SlotSet&& other) noexcept {
  if (this != &other) {
    cells_ = std::move(other.cells_);
    other.cells_.clear();
    size_ = std::exchange(other.size_, 0);
    key_ = other.key_;
  }
  return *this;
}

size_t SlotSet::home(uint32_t slot) const {
  return static_cast<size_t>(mix64(slot ^ key_)) & (cells_.size() - 1);
}

// Load stays at or below 3/4, and a table holding anything has at least 8 cells.
size_t SlotSet::capacity_for(size_t n) {
  if (n == 0) return 0;
  size_t cap = 8;
  while (cap / 4 * 3 < n) cap *= 2;
  return cap;
}

bool SlotSet::contains(uint32_t slot) const {
  if (size_ == 0) return false;
  const size_t mask = cells_.size() - 1;
  for (size_t i = home(slot);; i = (i + 1) & mask) {
    uint32_t c = cells_[i];
    if (c == slot) return true;
    if (c == kEmpty) return false;
  }
}

bool SlotSet::insert(uint32_t slot) {
  LUMRA_CHECK(slot != kEmpty, "slot 0xFFFFFFFF cannot be stored");
  if (contains(slot)) return false;
  if (cells_.size() / 4 * 3 < size_ + 1) rehash(capacity_for(size_ + 1));
  const size_t mask = cells_.size() - 1;
  size_t i = home(slot);
  while (cells_[i] != kEmpty) i = (i + 1) & mask;
  cells_[i] = slot;
  ++size_;
  return true;
}

bool SlotSet::erase(uint32_t slot) {
  if (size_ == 0) return false;
  const size_t mask = cells_.size() - 1;
  size_t i = home(slot);
  while (cells_[i] != slot) {
    if (cells_[i] == kEmpty) return false;
    i = (i + 1) & mask;
  }
  // Backward-shift deletion: pull later members of the cluster into the hole
  // unless their home lies cyclically in (hole, current], so every member
  // stays reachable from its home without tombstones.
  for (size_t j = (i + 1) & mask; cells_[j] != kEmpty; j = (j + 1) & mask) {
    size_t k = home(cells_[j]);
    bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    cells_[i] = cells_[j];
    i = j;
  }
  cells_[i] = kEmpty;
  --size_;
  // A table much larger than its contents would make every walk over it
  // (copies, intersections) cost its capacity rather than its size.
  if (cells_.size() > 8 && size_ * 8 < cells_.size()) rehash(capacity_for(size_));
  return true;
}

void SlotSet::reserve(size_t n) {
  if (cells_.size() / 4 * 3 < n) rehash(capacity_for(n));
}

void SlotSet::insert_all(std::span<const uint32_t> slots) {
  reserve(size_ + slots.size());
  if (cells_.empty()) return;
  const size_t mask = cells_.size() - 1;
  // A large set is a table of megabytes probed at random: the home cells of
  // slots a few places ahead are fetched early, so the misses overlap.
  constexpr size_t kAhead = 8;
  for (size_t k = 0; k < slots.size(); ++k) {
    if (k + kAhead < slots.size()) __builtin_prefetch(&cells_[home(slots[k + kAhead])], 1);
    const uint32_t slot = slots[k];
    LUMRA_CHECK(slot != kEmpty, "slot 0xFFFFFFFF cannot be stored");
    size_t i = home(slot);
    while (cells_[i] != kEmpty && cells_[i] != slot) i = (i + 1) & mask;
    if (cells_[i] == slot) continue;
    cells_[i] = slot;
    ++size_;
  }
}

void SlotSet::rehash(size_t capacity) {
  std::vector<uint32_t> old = std::move(cells_);
  cells_.assign(capacity, kEmpty);
  if (capacity == 0) return;
  const size_t mask = capacity - 1;
  for (uint32_t slot : old) {
    if (slot == kEmpty) continue;
    size_t i = home(slot);
    while (cells_[i] != kEmpty) i = (i + 1) & mask;
    cells_[i] = slot;
  }
}

SlotSet SlotSet::intersection(const SlotSet& a, const SlotSet& b) {
  const SlotSet& small = a.size() <= b.size() ? a : b;
  const SlotSet& large = a.size() <= b.size() ? b : a;
  SlotSet out;
  out.reserve(small.size());
  for (uint32_t slot : small) {
    if (large.contains(slot)) out.insert(slot);
  }
  return out;
}

bool operator==(const SlotSet& a, const SlotSet& b) {
  if (a.size() != b.size()) return false;
  for (uint32_t slot : a) {
    if (!b.contains(slot)) return false;
  }
  return true;
}

size_t MetadataIndex::ValueHash::operator()(const JsonValue& v) const {
  return static_cast<size_t>(scalar_hash(v, key));
}

size_t MetadataIndex::FieldHash::operator()(std::string_view s) const {
  Hasher h(key);
  h.write_bytes(s);
  h.write_u8(0xFF);
  return static_cast<size_t>(h.finish());
}

MetadataIndex::MetadataIndex() : fields_(0, FieldHash{fresh_hash_key()}) {}

MetadataIndex::ValueMap MetadataIndex::new_value_map() { return ValueMap(0, ValueHash{fresh_hash_key()}); }

const MetadataIndex::ValueMap* MetadataIndex::find_field(std::string_view field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

size_t MetadataIndex::value_count(std::string_view field) const {
  const ValueMap* values = find_field(field);
  return values == nullptr ? 0 : values->size();
}

void MetadataIndex::add(uint32_t slot, const std::optional<JsonValue>& metadata) {
  if (!metadata || !metadata->is_object()) return;
  for (const auto& [key, value] : metadata->as_object()) {
    if (!indexable(value)) continue;
    auto fit = fields_.find(std::string_view(key));
    if (fit == fields_.end()) fit = fields_.emplace(key, new_value_map()).first;
    ValueMap& values = fit->second;
    auto vit = values.find(value);
    if (vit == values.end()) vit = values.emplace(value, SlotSet()).first;
    vit->second.insert(slot);
  }
}

void MetadataIndex::remove(uint32_t slot, const std::optional<JsonValue>& metadata) {
  if (!metadata || !metadata->is_object() || fields_.empty()) return;
  for (const auto& [key, value] : metadata->as_object()) {
    if (!indexable(value)) continue;
    auto fit = fields_.find(std::string_view(key));
    if (fit == fields_.end()) continue;
    ValueMap& values = fit->second;
    auto vit = values.find(value);
    if (vit != values.end()) {
      vit->second.erase(slot);
      if (vit->second.empty()) values.erase(vit);
    }
    if (values.empty()) fields_.erase(fit);
  }
}

void MetadataIndex::rebuild(const std::vector<std::optional<JsonValue>>& column,
                            const std::unordered_set<uint32_t>& deleted) {
  fields_.clear();  // keeps the bucket array for reuse
  LUMRA_CHECK(column.size() <= 0xFFFFFFFFu, "metadata column longer than the slot range");
  // The slots of each value are gathered in a list first and each set is
  // built once at its final size: added one at a time, every slot would probe
  // and regrow a set of up to the whole collection at a random place.
  using Gathered = std::unordered_map<JsonValue, std::vector<uint32_t>, ValueHash>;
  struct Field {
    const std::string* name;  // a key of some object in column
    Gathered values;
  };
  std::vector<Field> gathered;
  std::unordered_map<std::string_view, size_t, FieldHash, FieldEq> field_of(0, FieldHash{fresh_hash_key()});
  // Objects of one collection mostly share their keys: the field found at each
  // member position last time is tried first, so a key costs a comparison
  // rather than a hash.
  std::vector<size_t> field_at;
  for (size_t i = 0; i < column.size(); ++i) {
    const uint32_t slot = static_cast<uint32_t>(i);
    const std::optional<JsonValue>& metadata = column[i];
    if (!metadata || !metadata->is_object()) continue;
    if (!deleted.empty() && deleted.contains(slot)) continue;
    const JsonValue::Object& members = metadata->as_object();
    if (field_at.size() < members.size()) field_at.resize(members.size(), SIZE_MAX);
    for (size_t k = 0; k < members.size(); ++k) {
      const auto& [key, value] = members[k];
      if (!indexable(value)) continue;
      size_t f = field_at[k];
      if (f == SIZE_MAX || *gathered[f].name != key) {
        auto [it, added] = field_of.try_emplace(std::string_view(key), gathered.size());
        if (added) gathered.push_back(Field{&key, Gathered(0, ValueHash{fresh_hash_key()})});
        f = field_at[k] = it->second;
      }
      Gathered& values = gathered[f].values;
      auto vit = values.find(value);
      if (vit == values.end()) vit = values.emplace(value, std::vector<uint32_t>()).first;
      vit->second.push_back(slot);
    }
  }
  fields_.reserve(gathered.size());
  for (Field& field : gathered) {
    ValueMap values = new_value_map();
    values.reserve(field.values.size());
    while (!field.values.empty()) {
      auto node = field.values.extract(field.values.begin());
      SlotSet set;
      set.insert_all(node.mapped());
      values.emplace(std::move(node.key()), std::move(set));
    }
    fields_.emplace(*field.name, std::move(values));
  }
}

CandidateSet CandidateView::take() && {
  if (auto* made = std::get_if<SlotSet>(&answer_)) return std::move(*made);
  if (const SlotSet* stored = get()) return *stored;
  return std::nullopt;
}

CandidateSet MetadataIndex::candidates(const Filter& filter) const { return candidate_view(filter).take(); }

CandidateView MetadataIndex::candidate_view(const Filter& filter) const {
  switch (filter.kind()) {
    case Filter::Kind::Eq: {
      // Null, arrays and objects are never indexed, so they find nothing here.
      const ValueMap* values = find_field(filter.field());
      if (values == nullptr || !filter.value().is_scalar()) return CandidateView::owned(SlotSet());
      auto it = values->find(filter.value());
      if (it == values->end()) return CandidateView::owned(SlotSet());
      return CandidateView::borrowed(it->second);
    }
    case Filter::Kind::In: {
      SlotSet out;
      const ValueMap* values = find_field(filter.field());
      if (values == nullptr) return CandidateView::owned(std::move(out));
      for (const JsonValue& v : filter.values()) {
        if (!v.is_scalar()) continue;
        auto it = values->find(v);
        if (it == values->end()) continue;
        out.reserve(out.size() + it->second.size());
        for (uint32_t slot : it->second) out.insert(slot);
      }
      return CandidateView::owned(std::move(out));
    }
    case Filter::Kind::And: {
      CandidateView running;
      bool some_unanswered = false;
      for (const Filter& member : filter.members()) {
        CandidateView answer = candidate_view(member);
        if (answer.get() == nullptr) {
          some_unanswered = true;
          continue;
        }
        if (running.get() == nullptr) {
          running = std::move(answer);
        } else {
          running = CandidateView::owned(SlotSet::intersection(*running.get(), *answer.get()));
        }
        // Further intersections cannot bring anything back.
        if (running.get()->empty()) break;
      }
      if (running.get() != nullptr) return running;
      if (some_unanswered) return CandidateView();
      return CandidateView::owned(SlotSet());  // an empty And
    }
    case Filter::Kind::Ne:
    case Filter::Kind::Gt:
    case Filter::Kind::Gte:
    case Filter::Kind::Lt:
    case Filter::Kind::Lte:
    case Filter::Kind::Or:
      return CandidateView();
  }
  LUMRA_CHECK(false, "unknown filter kind");
  return CandidateView();
}

}  // namespace lumra::engine
