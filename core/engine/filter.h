#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/json_value.h"

namespace lumra::engine {

// A condition on the top-level fields of a metadata object. A value type that
// owns its field text, its values and its member filters. Immutable once
// built, so any number of threads may evaluate one Filter at once.
class Filter {
 public:
  enum class Kind : uint8_t { Eq, Ne, In, Gt, Gte, Lt, Lte, And, Or };

  // field present and equal to value.
  static Filter eq(std::string field, JsonValue value);
  // field absent, or present and not equal to value.
  static Filter ne(std::string field, JsonValue value);
  // field present and equal to some member of values; an empty list admits
  // nothing. A long list is hashed here once, so matching costs the same for
  // any length.
  static Filter in(std::string field, std::vector<JsonValue> values);
  // field holds a number whose f64 widening compares with bound; a NaN bound
  // admits nothing.
  static Filter gt(std::string field, double bound);
  static Filter gte(std::string field, double bound);
  static Filter lt(std::string field, double bound);
  static Filter lte(std::string field, double bound);
  // And: every member holds; true for an empty list.
  static Filter all(std::vector<Filter> members);
  // Or: some member holds; false for an empty list.
  static Filter any(std::vector<Filter> members);

  Kind kind() const { return kind_; }
  // The field of every kind but And and Or; other kinds are an internal failure.
  const std::string& field() const;
  // The operand of Eq and Ne.
  const JsonValue& value() const;
  // The operands of In, in the order given.
  const std::vector<JsonValue>& values() const;
  // The bound of Gt, Gte, Lt and Lte.
  double bound() const;
  // The members of And and Or, in the order given.
  const std::vector<Filter>& members() const;

  // Whether metadata (null = absent) satisfies the filter. Metadata that is
  // absent or not an object satisfies nothing. Allocates nothing.
  bool matches(const JsonValue* metadata) const;
  bool matches(const std::optional<JsonValue>& metadata) const {
    return matches(metadata ? &*metadata : nullptr);
  }

 private:
  explicit Filter(Kind kind) : kind_(kind) {}
  static Filter range(Kind kind, std::string field, double bound);
  bool matches_object(const JsonValue& object) const;
  void hash_in_values();
  bool in_values_hold(const JsonValue& v) const;

  Kind kind_;
  double bound_ = 0.0;
  std::string field_;
  JsonValue value_;
  std::vector<JsonValue> values_;
  std::vector<Filter> members_;
  // In over a long list: a table of indices into values_ for the members a
  // hash can find (one per distinct value, NaN left out as it equals nothing),
  // and the arrays and objects, which are compared one by one.
  bool in_hashed_ = false;
  uint64_t in_key_ = 0;
  std::vector<uint32_t> in_cells_;
  std::vector<uint32_t> in_containers_;
};

}  // namespace lumra::engine
