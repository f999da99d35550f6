// Error values: every operation that can fail returns its result together
// with an Error, which is empty on success and carries a message otherwise.
//
//   auto [articles, err] = database::ArticlesForDay(store, day);
//   if (err) return err;
#ifndef PLATFORM_BASE_ERROR_H_
#define PLATFORM_BASE_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A failure with the given message.
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when this is a failure.
  explicit operator bool() const { return failed_; }

  // The message; empty for success.
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  std::string message_;
};

// A value together with the error of the operation that made it.
template <typename T>
struct Result {
  T value;
  Error err;
};

}  // namespace base

#endif  // PLATFORM_BASE_ERROR_H_
