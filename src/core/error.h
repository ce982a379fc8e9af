// Errors as values. An Error carries the fixed user-facing message of a failure (Simplified
// Chinese, shown verbatim in the console, the window, the phone page or a chat receipt) and,
// when it wraps another error, that cause. Callers pass errors on unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zelt {

class Error {
public:
  // No error.
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}
  explicit Error(const char* message) : Error(std::string(message)) {}
  explicit Error(std::string_view message) : Error(std::string(message)) {}

  // An error whose message is prefix followed by the cause's message, keeping the cause for is().
  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.message_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // True when this is a failure.
  explicit operator bool() const noexcept { return failed_; }
  bool ok() const noexcept { return !failed_; }
  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // True when this error or one it wraps has the given message.
  bool is(std::string_view message) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->failed_ && e->message_ == message) return true;
    }
    return false;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  bool failed_ = false;
};

// A value or an error. E is Error or a type derived from it that carries more (FileError keeps
// the kind of a file failure: FileResult<T> in system/files.h is Result<T, FileError>).
template <class T, class E = Error>
class Result {
public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty (ok) error when there is a value.
  E error() const { return ok() ? E() : std::get<1>(v_); }
  // The error's kind, for error types that have one; the default kind (none) when ok.
  auto kind() const noexcept
    requires requires(const E& e) { e.kind(); }
  {
    return ok() ? decltype(std::declval<const E&>().kind()){} : std::get<1>(v_).kind();
  }

private:
  std::variant<T, E> v_;
};

}  // namespace zelt
