// What the driver keeps about each login between connections: which servers
// proved by SCRAM-SHA-256 that they know the password. Such a server is
// pinned to SCRAM: its next login sends the first SCRAM message together
// with the start-up message, which saves a round trip, and a server there
// that asks for anything less (a cleartext or MD5 password, or no
// authentication) is refused, since that is what an impostor would do (see
// login.cc). Pins live as long as the process; a server whose
// authentication is changed on purpose is accepted again after a restart.
#ifndef PLATFORM_POSTGRES_LOGIN_MEMORY_H_
#define PLATFORM_POSTGRES_LOGIN_MEMORY_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/postgres/options.h"
#include "platform/postgres/targets.h"

namespace postgres {

// The key of one login: the address tried, the user and the database, which
// are what the server's choice of method (pg_hba.conf) depends on.
std::string LoginKey(const Target& target, const Options& o);

// The logins pinned to SCRAM-SHA-256, at most `capacity` of them. Once full
// it pins no more, so that no server can push another's pin out. Safe to
// use from several threads.
class ScramPins {
 public:
  // Pins nothing.
  explicit ScramPins(std::size_t capacity) : capacity_(capacity) {}

  // True when the server of `key` proved SCRAM-SHA-256 at an earlier login.
  bool Pinned(std::string_view key);

  // Pins `key`, after its server proved SCRAM-SHA-256.
  void Pin(std::string_view key);

  // The number of logins pinned (for tests).
  std::size_t size();

 private:
  const std::size_t capacity_;
  // Shared by the threads that open connections; held only to look up or
  // add a key.
  std::mutex mu_;
  std::vector<std::string> keys_;
};

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_LOGIN_MEMORY_H_
