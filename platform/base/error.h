// Error values: every operation that can fail returns its result together
// with an Error, which is empty on success and carries a message otherwise.
// A failure also has a kind, so that callers can tell cases apart (a missing
// row from an outage) without comparing the message, which is for people.
//
//   auto [articles, err] = database::ArticlesForDay(store, day);
//   if (err) return err;
#ifndef PLATFORM_BASE_ERROR_H_
#define PLATFORM_BASE_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace base {

// What kind of failure an Error is; kOther unless its maker said more.
enum class ErrorKind {
  kOther,     // any failure not named below
  kNotFound,  // the thing asked for does not exist (no row, no such item)
  kTimeout,   // a deadline passed before the operation could finish
};

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A failure with the given message.
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // A failure of the given kind with the given message.
  Error(ErrorKind kind, std::string message)
      : failed_(true), kind_(kind), message_(std::move(message)) {}

  // True when this is a failure.
  explicit operator bool() const { return failed_; }

  // The message; empty for success.
  const std::string& message() const { return message_; }

  // The kind of failure; kOther for success.
  ErrorKind kind() const { return kind_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
};

// True when err is a failure of kind kNotFound.
inline bool IsNotFound(const Error& err) { return err && err.kind() == ErrorKind::kNotFound; }

// True when err is a failure of kind kTimeout.
inline bool IsTimeout(const Error& err) { return err && err.kind() == ErrorKind::kTimeout; }

// A value together with the error of the operation that made it.
template <typename T>
struct Result {
  T value;
  Error err;
};

}  // namespace base

#endif  // PLATFORM_BASE_ERROR_H_
