// Expected<T, E>: a value or an error, for the functions of the compiler core,
// which report failure as a result and never throw.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/box.h"

namespace ormik {

// Marks an error explicitly where T and E could be confused.
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// The error is held through one pointer: errors are rare and may be large
// (a core error holds terms), while results travel up every frame of a deep
// recursion, so a result costs its value's size plus one word.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Expected(const E& e) : v_(std::in_place_index<1>, e) {}
  Expected(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class G>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}
  template <class... A>
  explicit Expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
  E& error() & { assert(!has_value()); return **std::get_if<1>(&v_); }
  const E& error() const& { assert(!has_value()); return **std::get_if<1>(&v_); }
  E&& error() && { assert(!has_value()); return std::move(**std::get_if<1>(&v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Box<E>> v_;
};

// An error that is only a text: for results whose value may be a text too,
// as in Expected<std::string, ErrorText>.
struct ErrorText {
  std::string text;
};

// Expected<void, E>: success carries nothing; an error is one pointer.
struct Unit {};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(const E& e) : e_(std::make_unique<E>(e)) {}
  Expected(E&& e) : e_(std::make_unique<E>(std::move(e))) {}
  template <class G>
  Expected(Unexpected<G>&& u) : e_(std::make_unique<E>(std::move(u.error))) {}
  Expected(const Expected& o) : e_(o.e_ ? std::make_unique<E>(*o.e_) : nullptr) {}
  Expected(Expected&&) noexcept = default;
  Expected& operator=(const Expected& o) {
    if (this != &o) e_ = o.e_ ? std::make_unique<E>(*o.e_) : nullptr;
    return *this;
  }
  Expected& operator=(Expected&&) noexcept = default;

  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  E& error() & { assert(!has_value()); return *e_; }
  const E& error() const& { assert(!has_value()); return *e_; }
  E&& error() && { assert(!has_value()); return std::move(*e_); }

 private:
  std::unique_ptr<E> e_;
};

}  // namespace ormik

#define ORMIK_CONCAT_INNER(a, b) a##b
#define ORMIK_CONCAT(a, b) ORMIK_CONCAT_INNER(a, b)

// TRY(expr): evaluate a result, return its error from the enclosing function.
#define TRY(expr)                                              \
  do {                                                         \
    auto&& ormik_try_r = (expr);                               \
    if (!ormik_try_r) return std::move(ormik_try_r).error();   \
  } while (0)

// TRY_ASSIGN(decl, expr): `decl` (e.g. `auto x` or `x`) gets the value.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(ORMIK_CONCAT(ormik_try_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                 \
  if (!tmp) return std::move(tmp).error();           \
  decl = std::move(tmp).value()
