/*
 * Builds, reads, compares, hashes and checks JsonValue, a variant whose alternatives are, by
 * index: null, bool, u64, negative i64, f64, string, array and object. object() keeps an object's
 * keys strictly ascending, and find() depends on that to binary-search them. The destructor takes
 * nested containers apart by bounded recursion on each thread, then switches to an explicit stack
 * once a depth limit is reached. json_round_trip_fault walks containers with its own stack of
 * (container, depth) pairs and checks each scalar when it meets it.
 */
#include "core/engine/json_value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <tuple>
#include <utility>

#include "core/util/check.h"
#include "core/util/hash.h"
#include "core/util/utf8.h"

namespace lumra::engine {

JsonValue JsonValue::object(Object members) {
  // Keys already strictly ascending, as in every text this system writes,
  // are kept as they are.
  const auto out_of_order = [](const Member& a, const Member& b) { return !(a.first < b.first); };
  if (std::adjacent_find(members.begin(), members.end(), out_of_order) == members.end()) {
    return JsonValue(std::in_place_index<7>, std::move(members));
  }
  // Stable sort keeps repeated keys in input order, so the last one wins below.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object out;
  out.reserve(members.size());
  for (auto& m : members) {
    // After the stable sort, {"ab",2},{"ab",4} sit side by side in input order, so the later 4
    // overwrites the 2.
    if (!out.empty() && out.back().first == m.first) {
      out.back().second = std::move(m.second);
    } else {
      out.push_back(std::move(m));
    }
  }
  return JsonValue(std::in_place_index<7>, std::move(out));
}

// Only non-empty containers are moved out; scalars and empty containers stay in place, since
// destroying them cannot recurse.
bool JsonValue::move_nested_containers(std::vector<JsonValue>& out) {
  const size_t before = out.size();
  auto take = [&out](JsonValue& e) {
    if (holds_elements(e)) out.push_back(std::move(e));
  };
  if (auto* a = std::get_if<6>(&v_)) {
    for (JsonValue& e : *a) take(e);
  } else if (auto* o = std::get_if<7>(&v_)) {
    for (Member& m : *o) take(m.second);
  }
  return out.size() > before;
}

namespace {

// How many containers this thread is releasing inside one another. Up to the
// limit a value releases its elements by plain recursion, which allocates
// nothing; past it, the rest is unnested iteratively.
thread_local size_t t_release_depth = 0;
constexpr size_t kRecursiveReleaseDepth = 64;

}  // namespace

JsonValue::~JsonValue() {
  // Scalars and empty containers release nothing nested.
  if (!holds_elements(*this)) return;
  if (t_release_depth < kRecursiveReleaseDepth) {
    ++t_release_depth;
    // Destroying the old array or object runs each element's destructor inside this one, at depth
    // one greater; once 64 levels are open, an inner value switches to the loop below.
    v_.emplace<0>();  // the elements go here, one level further in
    --t_release_depth;
    return;
  }
  // Each value is destroyed only once its own elements are shallow.
  std::vector<JsonValue> pending;
  // The value's own elements are now shallow, so v_ is destroyed without recursion after the body.
  // Each popped v hands its nested containers to pending first; at the end of its iteration its
  // own destructor, still past the limit, finds nothing left to move and returns.
  if (!move_nested_containers(pending)) return;
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    v.move_nested_containers(pending);
  }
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
  // Index 2 is Unsigned and 3 is Negative; the only other number index is 4, Float.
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
  // Both std::string and std::string_view compare bytes as unsigned char, which is the same order
  // object() sorts by. Searching "ab" among Z, a, ab, é lands on ab.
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

uint64_t scalar_hash(const JsonValue& v, uint64_t key) {
  Hasher h(key);
  // The kind byte comes first, so values of different kinds start the hash from different bytes.
  h.write_u8(static_cast<uint8_t>(v.kind()));
  switch (v.kind()) {
    case JsonValue::Kind::Bool:
      h.write_u8(v.as_bool() ? 1 : 0);
      break;
    case JsonValue::Kind::Number:
      switch (v.number_kind()) {
        case JsonValue::NumberKind::Unsigned:
          h.write_u64(v.as_unsigned());
          break;
        case JsonValue::NumberKind::Negative:
          // The two's complement bits are hashed, so -1 contributes all ones.
          h.write_u64(static_cast<uint64_t>(v.as_negative()));
          break;
        case JsonValue::NumberKind::Float: {
          double d = v.as_float();
          // -0.0 == 0.0 holds, so this replaces -0.0 with +0.0 and both hash the same bits, just
          // as equality treats them as equal.
          if (d == 0.0) d = 0.0;
          h.write_u64(std::bit_cast<uint64_t>(d));
          break;
        }
      }
      break;
    case JsonValue::Kind::String:
      h.write_bytes(v.as_string());
      h.write_u8(0xFF);
      break;
    default:
      break;
  }
  return h.finish();
}

namespace {

std::optional<std::string> scalar_fault(const JsonValue& v) {
  // The writer emits a non-finite float as null, which reads back as a different value.
  if (v.is_number() && v.number_kind() == JsonValue::NumberKind::Float && !std::isfinite(v.as_float())) {
    return "a float is not finite";
  }
  if (v.is_string()) {
    if (std::optional<IoError> bad = check_utf8(v.as_string())) return "a string is not UTF-8 (" + bad->text() + ")";
  }
  return std::nullopt;
}

bool is_container(const JsonValue& v) { return v.is_array() || v.is_object(); }

}  // namespace

std::optional<std::string> json_round_trip_fault(const JsonValue& v, size_t max_depth) {
  // A bare scalar counts as depth 0, so it passes even when max_depth is 0.
  if (!is_container(v)) return scalar_fault(v);
  // Containers still to look into, each with its own depth. Scalars are checked
  // where they are met, so flat metadata needs no stack at all.
  std::vector<std::pair<const JsonValue*, size_t>> pending;
  const JsonValue* container = &v;
  size_t depth = 1;
  for (;;) {
    // The depth is tested when a container is taken up, before its members. With max_depth 2,
    // three nested containers fail at the third, which has depth 3.
    if (depth > max_depth) return "nested deeper than " + std::to_string(max_depth) + " levels";
    auto visit = [&](const JsonValue& member) -> std::optional<std::string> {
      if (is_container(member)) {
        // A nested container is deferred with its parent's depth plus one; every sibling of it is
        // checked first.
        pending.emplace_back(&member, depth + 1);
        return std::nullopt;
      }
      return scalar_fault(member);
    };
    if (container->is_array()) {
      for (const JsonValue& e : container->as_array()) {
        if (std::optional<std::string> fault = visit(e)) return fault;
      }
    } else {
      for (const auto& [key, member] : container->as_object()) {
        // visit only sees member values, so keys are checked here.
        if (std::optional<IoError> bad = check_utf8(key)) return "a key is not UTF-8 (" + bad->text() + ")";
        if (std::optional<std::string> fault = visit(member)) return fault;
      }
    }
    if (pending.empty()) return std::nullopt;
    // Containers are taken last in, first out, so the deepest path is finished before its earlier
    // siblings.
    std::tie(container, depth) = pending.back();
    pending.pop_back();
  }
}

}  // namespace lumra::engine
