#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumra::engine {

// A metadata value: null, bool, a number kept in one of three representations
// (u64, negative i64, f64; so 5 and 5.0 differ), string, array, or an object
// whose keys are unique and kept in ascending byte order. Plain value type;
// not synchronised.
class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  enum class NumberKind : uint8_t { Unsigned, Negative, Float };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;  // null
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  // Takes nested containers apart without recursion, so no depth of nesting
  // can exhaust the stack of the thread that lets go of a value.
  ~JsonValue();

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(std::in_place_index<1>, b); }
  static JsonValue unsigned_number(uint64_t u) { return JsonValue(std::in_place_index<2>, u); }
  // An integer: unsigned when it is not negative, otherwise the negative form.
  static JsonValue integer(int64_t i) {
    return i < 0 ? JsonValue(std::in_place_index<3>, i)
                 : unsigned_number(static_cast<uint64_t>(i));
  }
  static JsonValue float_number(double d) { return JsonValue(std::in_place_index<4>, d); }
  static JsonValue string(std::string s) { return JsonValue(std::in_place_index<5>, std::move(s)); }
  static JsonValue array(Array a) { return JsonValue(std::in_place_index<6>, std::move(a)); }
  // Sorts the members by key bytes; of repeated keys the last one stays.
  static JsonValue object(Object members);

  Kind kind() const;
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }
  bool is_string() const { return v_.index() == 5; }
  bool is_array() const { return v_.index() == 6; }
  bool is_object() const { return v_.index() == 7; }
  // Bool, number or string: the kinds the metadata index holds.
  bool is_scalar() const { return v_.index() >= 1 && v_.index() <= 5; }

  // Accessors; calling one on a value of another kind is an internal failure.
  NumberKind number_kind() const;
  bool as_bool() const;
  uint64_t as_unsigned() const;
  int64_t as_negative() const;
  double as_float() const;
  // The number as the nearest f64 (round to nearest, ties to even).
  double widened() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;

  // The member's value under key (exact bytes), or null when absent or when
  // this is not an object. Allocates nothing.
  const JsonValue* find(std::string_view key) const;

  // Equality of kinds and values: numbers only within one representation,
  // floats by IEEE-754 (0.0 == -0.0), objects member by member in key order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  using Storage = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  // A non-empty array or object.
  static bool holds_elements(const JsonValue& v) {
    if (const auto* a = std::get_if<6>(&v.v_)) return !a->empty();
    if (const auto* o = std::get_if<7>(&v.v_)) return !o->empty();
    return false;
  }
  // Moves every nested non-empty container out of this value's elements onto
  // out, leaving the elements shallow. True when there was any.
  bool move_nested_containers(std::vector<JsonValue>& out);
  // Builds the alternative in place: no temporary variant to move from.
  template <size_t I, class... Args>
  explicit JsonValue(std::in_place_index_t<I> tag, Args&&... args) : v_(tag, std::forward<Args>(args)...) {}
  Storage v_;
};

// A hash of v consistent with its equality, keyed by key: the kind, then for a
// bool its byte, for a number its eight bytes (the integer, or the float's bits
// with -0.0 as +0.0; the representation is left to equality, so 5 and 5.0 only
// collide), for a string its bytes closed by 0xFF. Arrays and objects hash by
// their kind alone.
uint64_t scalar_hash(const JsonValue& v, uint64_t key);

// Why v would not come back as itself from the JSON text written for it, or
// nothing when it would: a string or key that is not UTF-8, a float that is
// not finite (written as null), or arrays and objects nested more than
// max_depth deep (a lone container is depth 1). Walks v without recursion.
std::optional<std::string> json_round_trip_fault(const JsonValue& v, size_t max_depth);

}  // namespace lumra::engine
