#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/util/check.h"

namespace lumra {

// Either a value of T or an error of E. Result<void, E> carries only the error.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Any error type that converts to E, so LUMRA_TRY can pass up a lower layer's error.
  template <class E2>
    requires(!std::is_same_v<std::decay_t<E2>, E> && !std::is_same_v<std::decay_t<E2>, T> &&
             std::is_convertible_v<E2 &&, E> && !std::is_convertible_v<E2 &&, T>)
  Result(E2&& error) : v_(std::in_place_index<1>, E(std::forward<E2>(error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { LUMRA_CHECK(ok(), "value() of a failed Result"); return std::get<0>(v_); }
  const T& value() const& { LUMRA_CHECK(ok(), "value() of a failed Result"); return std::get<0>(v_); }
  T&& value() && { LUMRA_CHECK(ok(), "value() of a failed Result"); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { LUMRA_CHECK(!ok(), "error() of a successful Result"); return std::get<1>(v_); }
  const E& error() const& { LUMRA_CHECK(!ok(), "error() of a successful Result"); return std::get<1>(v_); }
  E&& error() && { LUMRA_CHECK(!ok(), "error() of a successful Result"); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : e_(std::move(error)) {}  // NOLINT
  template <class E2>
    requires(!std::is_same_v<std::decay_t<E2>, E> && std::is_convertible_v<E2 &&, E>)
  Result(E2&& error) : e_(E(std::forward<E2>(error))) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { LUMRA_CHECK(ok(), "value() of a failed Result"); }

  E& error() & { LUMRA_CHECK(!ok(), "error() of a successful Result"); return *e_; }
  const E& error() const& { LUMRA_CHECK(!ok(), "error() of a successful Result"); return *e_; }
  E&& error() && { LUMRA_CHECK(!ok(), "error() of a successful Result"); return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace lumra

// Evaluates expr (a Result); when it failed, returns its error from the
// enclosing function, converted to that function's error type.
#define LUMRA_TRY(expr)                                  \
  do {                                                   \
    auto&& lumra_try_r_ = (expr);                        \
    if (!lumra_try_r_.ok()) return std::move(lumra_try_r_).error(); \
  } while (0)

#define LUMRA_CONCAT_INNER_(a, b) a##b
#define LUMRA_CONCAT_(a, b) LUMRA_CONCAT_INNER_(a, b)

// LUMRA_ASSIGN_OR_RETURN(auto x, expr): binds the value of expr or returns its error.
#define LUMRA_ASSIGN_OR_RETURN(decl, expr) \
  LUMRA_ASSIGN_OR_RETURN_IMPL_(LUMRA_CONCAT_(lumra_r_, __LINE__), decl, expr)
#define LUMRA_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return std::move(tmp).error();       \
  decl = std::move(tmp).value()
