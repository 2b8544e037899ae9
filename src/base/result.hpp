/*
 * Result<T> holds either a value at variant index 0 or an Error at index 1. Callers test ok() or
 * the bool conversion before calling value() or error(), because std::get throws
 * std::bad_variant_access on the wrong alternative. Result<void> keeps only a flag and the text.
 */
#pragma once
// A value or an error text: commands answer one or the other.

#include <string>
#include <utility>
#include <variant>

namespace murvex {

struct Error {
  std::string text;
};

inline Error error(std::string text) { return Error{std::move(text)}; }

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // The rvalue overload moves the value out, as configure does with std::move(parsed).value().
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  // A default-constructed Result<void> is a success with an empty error text.
  Result() = default;
  Result(Error e) : ok_(false), error_(std::move(e.text)) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = true;
  std::string error_;
};

}  // namespace murvex
