// Result<T>: a value or an error.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "core/error.h"

namespace tov {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) { assert(!std::get<Error>(v_).ok()); }

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // The error; success when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tov

#define TOV_CONCAT_INNER(a, b) a##b
#define TOV_CONCAT(a, b) TOV_CONCAT_INNER(a, b)

// Declares or assigns `lhs` from the Result `expr`, returning its error from
// the enclosing function when it failed.
#define TOV_ASSIGN_OR_RETURN(lhs, expr) \
  TOV_ASSIGN_OR_RETURN_IMPL(TOV_CONCAT(tov_r_, __LINE__), lhs, expr)
#define TOV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()
