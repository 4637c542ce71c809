// Status and Result: the error currency of the whole system.
//
// A Status carries a closed category and the message text that travels
// unchanged to the client in the reply's `error` member. Success is cheap:
// no allocation. Result<T> holds either a T or a non-ok Status.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrin {

enum class StatusCode {
  kOk = 0,
  kInvalidArgument,  // the caller's input is wrong
  kNotFound,         // a looked-up row or file does not exist
  kConflict,         // the input clashes with stored state
  kForbidden,        // refused by an access rule
  kTooLarge,         // over a size limit
  kUnavailable,      // a peer or resource cannot be reached
  kDatabase,         // an error reported by SQLite
  kInterrupted,      // a statement stopped before it finished (its time budget ran out)
  kInternal,         // a fault of our own
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status ok_status() { return Status(); }
  static Status invalid_argument(std::string m) { return {StatusCode::kInvalidArgument, std::move(m)}; }
  static Status not_found(std::string m) { return {StatusCode::kNotFound, std::move(m)}; }
  static Status conflict(std::string m) { return {StatusCode::kConflict, std::move(m)}; }
  static Status forbidden(std::string m) { return {StatusCode::kForbidden, std::move(m)}; }
  static Status too_large(std::string m) { return {StatusCode::kTooLarge, std::move(m)}; }
  static Status unavailable(std::string m) { return {StatusCode::kUnavailable, std::move(m)}; }
  static Status database(std::string m) { return {StatusCode::kDatabase, std::move(m)}; }
  static Status interrupted(std::string m) { return {StatusCode::kInterrupted, std::move(m)}; }
  static Status internal(std::string m) { return {StatusCode::kInternal, std::move(m)}; }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool is_not_found() const { return code_ == StatusCode::kNotFound; }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// A T or an error. Access the value only after checking ok().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {  // NOLINT
    assert(!std::get<Status>(v_).ok());
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace tavrin

// Propagates a failed Status from an expression returning Status.
#define TAVRIN_RETURN_IF_ERROR(expr) \
  do {                               \
    ::tavrin::Status _st = (expr);   \
    if (!_st.ok()) return _st;       \
  } while (0)

#define TAVRIN_CONCAT_INNER(a, b) a##b
#define TAVRIN_CONCAT(a, b) TAVRIN_CONCAT_INNER(a, b)
// Declares `lhs` from a Result expression, or returns its Status.
#define TAVRIN_ASSIGN_OR_RETURN(lhs, expr)                                                  \
  auto TAVRIN_CONCAT(_res_, __LINE__) = (expr);                                             \
  if (!TAVRIN_CONCAT(_res_, __LINE__).ok()) return TAVRIN_CONCAT(_res_, __LINE__).status(); \
  lhs = std::move(TAVRIN_CONCAT(_res_, __LINE__)).value()
