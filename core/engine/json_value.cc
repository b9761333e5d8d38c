#include "core/engine/json_value.h"

#include <algorithm>

#include "core/util/check.h"

namespace lumra::engine {

JsonValue JsonValue::object(Object members) {
  // Stable sort keeps repeated keys in input order, so the last one wins below.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object out;
  out.reserve(members.size());
  for (auto& m : members) {
    if (!out.empty() && out.back().first == m.first) {
      out.back().second = std::move(m.second);
    } else {
      out.push_back(std::move(m));
    }
  }
  return JsonValue(std::in_place_index<7>, std::move(out));
}

JsonValue::Kind JsonValue::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2: case 3: case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

JsonValue::NumberKind JsonValue::number_kind() const {
  LUMRA_CHECK(is_number(), "JsonValue is not a number");
  return v_.index() == 2 ? NumberKind::Unsigned : v_.index() == 3 ? NumberKind::Negative : NumberKind::Float;
}

bool JsonValue::as_bool() const {
  LUMRA_CHECK(is_bool(), "JsonValue is not a bool");
  return std::get<1>(v_);
}
uint64_t JsonValue::as_unsigned() const {
  LUMRA_CHECK(v_.index() == 2, "JsonValue is not an unsigned number");
  return std::get<2>(v_);
}
int64_t JsonValue::as_negative() const {
  LUMRA_CHECK(v_.index() == 3, "JsonValue is not a negative number");
  return std::get<3>(v_);
}
double JsonValue::as_float() const {
  LUMRA_CHECK(v_.index() == 4, "JsonValue is not a float");
  return std::get<4>(v_);
}
double JsonValue::widened() const {
  switch (v_.index()) {
    case 2: return static_cast<double>(std::get<2>(v_));
    case 3: return static_cast<double>(std::get<3>(v_));
    case 4: return std::get<4>(v_);
    default: LUMRA_CHECK(false, "JsonValue is not a number");
  }
  return 0.0;
}
const std::string& JsonValue::as_string() const {
  LUMRA_CHECK(is_string(), "JsonValue is not a string");
  return std::get<5>(v_);
}
const JsonValue::Array& JsonValue::as_array() const {
  LUMRA_CHECK(is_array(), "JsonValue is not an array");
  return std::get<6>(v_);
}
const JsonValue::Object& JsonValue::as_object() const {
  LUMRA_CHECK(is_object(), "JsonValue is not an object");
  return std::get<7>(v_);
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = std::get<7>(v_);
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it == o.end() || it->first != key) return nullptr;
  return &it->second;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  // variant's == compares the alternative index first, then the values with
  // their own ==: IEEE equality for doubles, element-wise for arrays and members.
  return a.v_ == b.v_;
}

}  // namespace lumra::engine
