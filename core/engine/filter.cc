/*
 * Builds metadata filters and tests them against a record's metadata object. Factory functions set
 * a kind with its operand: a field with a value, a value list or a numeric bound, or else member
 * filters. matches then walks that tree over the object's fields. A $in list of eight or more
 * values is indexed in an open-addressing table of indices into values_, keyed by a fresh hash key
 * per filter. Arrays and objects go in a separate list that is walked, and NaN values go in
 * neither. Each accessor checks that the filter's kind carries the operand asked for.
 */
#include "core/engine/filter.h"

#include <cmath>
#include <utility>

#include "core/util/check.h"
#include "core/util/hash.h"

namespace lumra::engine {
namespace {

// Below this many values a walk of the list beats hashing the stored value.
constexpr size_t kHashedInValues = 8;
// Marks a free cell; because of it, indices and therefore the value count must stay below this
// value.
constexpr uint32_t kEmptyCell = 0xFFFFFFFFu;

bool is_nan(const JsonValue& v) {
  return v.is_number() && v.number_kind() == JsonValue::NumberKind::Float && std::isnan(v.as_float());
}

}  // namespace

Filter Filter::eq(std::string field, JsonValue value) {
  Filter f(Kind::Eq);
  f.field_ = std::move(field);
  f.value_ = std::move(value);
  return f;
}

Filter Filter::ne(std::string field, JsonValue value) {
  Filter f(Kind::Ne);
  f.field_ = std::move(field);
  f.value_ = std::move(value);
  return f;
}

Filter Filter::in(std::string field, std::vector<JsonValue> values) {
  Filter f(Kind::In);
  f.field_ = std::move(field);
  f.values_ = std::move(values);
  if (f.values_.size() >= kHashedInValues) f.hash_in_values();
  return f;
}

void Filter::hash_in_values() {
  LUMRA_CHECK(values_.size() < kEmptyCell, "too many $in values to index");
  // The table size is a power of two, at least 16 and at least twice the value count, so the mask
  // works and at most half the cells fill: 8 values give 16 cells, 9 give 32.
  size_t cells = 16;
  while (cells < 2 * values_.size()) cells *= 2;
  in_hashed_ = true;
  in_key_ = fresh_hash_key();
  in_cells_.assign(cells, kEmptyCell);
  const size_t mask = cells - 1;
  for (uint32_t i = 0; i < values_.size(); ++i) {
    const JsonValue& v = values_[i];
    // Containers are kept out of the table and compared one by one in in_values_hold.
    if (v.is_array() || v.is_object()) {
      in_containers_.push_back(i);
      continue;
    }
    if (is_nan(v)) continue;
    // Linear probing; the table is at most half full, so an empty cell always ends the search.
    for (size_t c = scalar_hash(v, in_key_) & mask;; c = (c + 1) & mask) {
      if (in_cells_[c] == kEmptyCell) {
        in_cells_[c] = i;
        break;
      }
      // The first index of a repeated value stays in its cell.
      if (values_[in_cells_[c]] == v) break;  // a repeated value needs one cell
    }
  }
}

bool Filter::in_values_hold(const JsonValue& v) const {
  // Lists under eight values are walked in full.
  if (!in_hashed_) {
    for (const JsonValue& candidate : values_) {
      if (v == candidate) return true;
    }
    return false;
  }
  if (v.is_array() || v.is_object()) {
    for (uint32_t i : in_containers_) {
      if (v == values_[i]) return true;
    }
    return false;
  }
  // NaNs were never placed in the table, so a NaN probe reports no match.
  if (is_nan(v)) return false;
  const size_t mask = in_cells_.size() - 1;
  for (size_t c = scalar_hash(v, in_key_) & mask;; c = (c + 1) & mask) {
    const uint32_t i = in_cells_[c];
    // An empty cell means no earlier insert could have passed here, so the value is absent.
    if (i == kEmptyCell) return false;
    if (values_[i] == v) return true;
  }
}

Filter Filter::range(Kind kind, std::string field, double bound) {
  Filter f(kind);
  f.field_ = std::move(field);
  f.bound_ = bound;
  return f;
}

Filter Filter::gt(std::string field, double bound) { return range(Kind::Gt, std::move(field), bound); }
Filter Filter::gte(std::string field, double bound) { return range(Kind::Gte, std::move(field), bound); }
Filter Filter::lt(std::string field, double bound) { return range(Kind::Lt, std::move(field), bound); }
Filter Filter::lte(std::string field, double bound) { return range(Kind::Lte, std::move(field), bound); }

Filter Filter::all(std::vector<Filter> members) {
  Filter f(Kind::And);
  f.members_ = std::move(members);
  return f;
}

Filter Filter::any(std::vector<Filter> members) {
  Filter f(Kind::Or);
  f.members_ = std::move(members);
  return f;
}

const std::string& Filter::field() const {
  LUMRA_CHECK(kind_ != Kind::And && kind_ != Kind::Or, "filter has no field");
  return field_;
}

const JsonValue& Filter::value() const {
  LUMRA_CHECK(kind_ == Kind::Eq || kind_ == Kind::Ne, "filter has no single value");
  return value_;
}

const std::vector<JsonValue>& Filter::values() const {
  LUMRA_CHECK(kind_ == Kind::In, "filter has no value list");
  return values_;
}

double Filter::bound() const {
  LUMRA_CHECK(kind_ == Kind::Gt || kind_ == Kind::Gte || kind_ == Kind::Lt || kind_ == Kind::Lte,
              "filter has no bound");
  return bound_;
}

const std::vector<Filter>& Filter::members() const {
  LUMRA_CHECK(kind_ == Kind::And || kind_ == Kind::Or, "filter has no members");
  return members_;
}

bool Filter::matches(const JsonValue* metadata) const {
  // Non-object metadata fails every kind, Ne and an empty And included.
  if (metadata == nullptr || !metadata->is_object()) return false;
  return matches_object(*metadata);
}

bool Filter::matches_object(const JsonValue& object) const {
  switch (kind_) {
    case Kind::Eq: {
      const JsonValue* v = object.find(field_);
      return v != nullptr && *v == value_;
    }
    case Kind::Ne: {
      const JsonValue* v = object.find(field_);
      // A missing field counts as unequal, so {"b":1} matches ne("a", 1).
      return v == nullptr || !(*v == value_);
    }
    case Kind::In: {
      const JsonValue* v = object.find(field_);
      return v != nullptr && in_values_hold(*v);
    }
    case Kind::Gt:
    case Kind::Gte:
    case Kind::Lt:
    case Kind::Lte: {
      const JsonValue* v = object.find(field_);
      if (v == nullptr || !v->is_number()) return false;
      // Ordered IEEE comparisons: a NaN bound fails all four.
      double x = v->widened();
      switch (kind_) {
        case Kind::Gt: return x > bound_;
        case Kind::Gte: return x >= bound_;
        case Kind::Lt: return x < bound_;
        default: return x <= bound_;
      }
    }
    case Kind::And:
      for (const Filter& m : members_) {
        if (!m.matches_object(object)) return false;
      }
      return true;
    case Kind::Or:
      for (const Filter& m : members_) {
        if (m.matches_object(object)) return true;
      }
      return false;
  }
  // Reached only if kind_ holds a value the switch does not name.
  LUMRA_CHECK(false, "unknown filter kind");
  return false;
}

}  // namespace lumra::engine
