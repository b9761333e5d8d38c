#include "core/engine/filter.h"

#include <utility>

#include "core/util/check.h"

namespace lumra::engine {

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
  return f;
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
      return v == nullptr || !(*v == value_);
    }
    case Kind::In: {
      const JsonValue* v = object.find(field_);
      if (v == nullptr) return false;
      for (const JsonValue& candidate : values_) {
        if (*v == candidate) return true;
      }
      return false;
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
  LUMRA_CHECK(false, "unknown filter kind");
  return false;
}

}  // namespace lumra::engine
