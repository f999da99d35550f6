// The require_auth connection option, read and applied as libpq 16 does:
// a comma-separated list of the authentication methods the server may use
// ("password", "md5", "gss", "sspi", "scram-sha-256", and "none" for no
// authentication at all), or a list of methods it must not use, each with a
// leading "!". A positive list also makes a server that skips authentication,
// or accepts the login before the client's side of the exchange is done,
// fail the login; "none" in it allows that, and "!none" forbids it in a
// negative list. Unset or empty, any method is allowed.
//
// The error texts are libpq 16's, so that a message reads the same whichever
// client wrote it.
#ifndef PLATFORM_POSTGRES_REQUIRE_AUTH_H_
#define PLATFORM_POSTGRES_REQUIRE_AUTH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace postgres {

// The codes of the server's authentication requests (AuthenticationOk and
// the rest), the first field of an 'R' message.
enum AuthRequest : std::int32_t {
  kAuthOk = 0,
  kAuthKerberos = 2,
  kAuthCleartext = 3,
  kAuthMd5 = 5,
  kAuthGss = 7,
  kAuthGssContinue = 8,
  kAuthSspi = 9,
  kAuthSasl = 10,
  kAuthSaslContinue = 11,
  kAuthSaslFinal = 12,
};

// Which authentication requests a connection accepts.
class RequireAuth {
 public:
  // Any method, and no authentication at all.
  RequireAuth() = default;

  // The requirement `text` states; an error in libpq 16's words for a
  // method it does not know, one given twice, or "!" and plain ones mixed.
  static base::Result<RequireAuth> Parse(std::string_view text);

  // True when the option was given (not empty).
  bool set() const { return !text_.empty(); }

  // The error for the server's request `code`, or none when it is allowed.
  // `finished` says whether the client's side of an exchange is complete,
  // which an AuthenticationOk needs under a positive list.
  base::Error Check(std::int32_t code, bool finished) const;

  // True when the server may ask for `code` at all (for a client that
  // would begin that exchange before it is asked to).
  bool Allows(std::int32_t code) const;

 private:
  std::string text_;             // as given, for the messages
  std::uint32_t allowed_ = ~0u;  // bit n: request code n allowed
  bool authRequired_ = false;    // AuthenticationOk needs a finished exchange
};

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_REQUIRE_AUTH_H_
