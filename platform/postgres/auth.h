// Password authentication for the "postgres" driver: the MD5 answer, and
// the client side of SCRAM-SHA-256 without channel binding.
//
// The expensive step of SCRAM, deriving the salted password (PBKDF2 with
// thousands of HMAC rounds), depends only on the password, the salt and the
// iteration count, which stay the same from one login to the next. Its
// result is kept in a small bounded cache in the process, so later logins
// cost a few HMACs. The cache keeps one salted password per login (address,
// user and database), so a server that changes its salt at every login
// costs a derivation each time but evicts no other server's entry. The
// derivation stops at the thread's deadline (platform/base/deadline.h), as
// the server chooses how many rounds it takes.
#ifndef PLATFORM_POSTGRES_AUTH_H_
#define PLATFORM_POSTGRES_AUTH_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace postgres {

// The MD5 answer: "md5" and the hex MD5 of (hex MD5 of password and user) and
// salt; an error when OpenSSL cannot compute MD5 (as in FIPS mode).
base::Result<std::string> Md5Password(std::string_view password, std::string_view user,
                                      std::string_view salt);

// The largest iteration count a server may ask for.
inline constexpr long kMaxScramIterations = 10'000'000;

// One SCRAM-SHA-256 exchange, message by message.
class Scram {
 public:
  // Starts with a fresh nonce from OpenSSL's random generator; `login` names
  // the login's entry in the cache of salted passwords.
  explicit Scram(std::string password, std::string login = {});
  // Starts with the nonce and the user name given (for tests; PostgreSQL
  // takes the user from the start-up message and the client sends none).
  Scram(std::string password, std::string nonce, std::string user);

  // The client-first-message, "n,,n=,r=<nonce>", or an error when no nonce
  // could be drawn.
  base::Result<std::string> ClientFirst();

  // Reads the server-first-message and returns the client-final-message.
  // Refuses a nonce that does not extend ours, an empty salt, an iteration
  // count of 0 or beyond kMaxScramIterations, and one whose rounds do not
  // finish before the thread's deadline.
  base::Result<std::string> ClientFinal(std::string_view serverFirst);

  // Checks the server-final-message: its signature must prove the server
  // knows the password's verifier.
  base::Error VerifyServerFinal(std::string_view serverFinal);

 private:
  std::string password_;
  std::string login_;
  std::string nonce_;
  std::string user_;
  base::Error nonceErr_;
  std::string clientFirstBare_;
  std::string expectedServerSignature_;  // raw bytes, once the final message is made
};

// Base64 of `bytes`.
std::string Base64Encode(std::string_view bytes);

// The bytes of base64 `text`, or an error for text that is not base64.
base::Result<std::string> Base64Decode(std::string_view text);

// The password as SASLprep prepares it for SCRAM, the way PostgreSQL does:
// unchanged when it is ASCII, not UTF-8, or holds characters the profile
// prohibits; otherwise with its spaces mapped and its ignorable characters
// removed. Characters whose normal form this client does not know (outside
// Latin and Cyrillic letters) give an error rather than a wrong proof.
base::Result<std::string> SaslPrep(std::string_view password);

// The number of salted passwords in the cache now (for tests).
std::size_t SaltedPasswordCacheSize();

// How many salted passwords have been computed rather than found (for tests).
std::size_t SaltedPasswordDerivations();

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_AUTH_H_
