// How the listener waits after a failed accept: which failures pass (too many
// open files and the like), and the wait, 5 ms doubling up to 1 s.
#ifndef PLATFORM_HTTP_ACCEPT_BACKOFF_H_
#define PLATFORM_HTTP_ACCEPT_BACKOFF_H_

#include <string>

#include <boost/system/error_code.hpp>

#include "platform/base/time.h"

namespace http {

// True for an accept failure that can clear up by itself, so the listener
// retries instead of giving up.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

// The growing wait between retries.
class AcceptBackoff {
 public:
  // The wait before the next retry: 5 ms after the first failure, then twice
  // the last, at most 1 s.
  base::Duration Next();

  // Starts again from 5 ms; called after an accept succeeded.
  void Reset() { wait_ = 0; }

 private:
  base::Duration wait_ = 0;
};

// A wait as the log line shows it: "5ms", "640ms", "1s".
std::string FormatWait(base::Duration wait);

// An error's text as the messages of this package write it: "too many open files".
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace http

#endif  // PLATFORM_HTTP_ACCEPT_BACKOFF_H_
