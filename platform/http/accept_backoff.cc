#include "platform/http/accept_backoff.h"

#include <algorithm>
#include <cerrno>

#include <boost/system/system_category.hpp>

#include "platform/base/ascii.h"

namespace http {

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    // Network errors of the pending connection, which accept(2) reports and
    // asks to treat like EAGAIN.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

base::Duration AcceptBackoff::Next() {
  constexpr base::Duration kFirst = 5 * base::kMillisecond;
  constexpr base::Duration kMax = base::kSecond;
  wait_ = wait_ == 0 ? kFirst : std::min(wait_ * 2, kMax);
  return wait_;
}

std::string FormatWait(base::Duration wait) {
  if (wait % base::kSecond == 0) return std::to_string(wait / base::kSecond) + "s";
  if (wait % base::kMillisecond == 0) return std::to_string(wait / base::kMillisecond) + "ms";
  return std::to_string(wait / base::kMicrosecond) + "us";
}

std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = base::AsciiLower(text[0]);
  }
  return text;
}

}  // namespace http
