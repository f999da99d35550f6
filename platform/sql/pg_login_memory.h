// What each server asked for at its last login: a server that asked for
// SCRAM-SHA-256 is expected to ask for it again, so the next login can send
// its first SCRAM message together with the start-up message and save a
// round trip. A server that then asks for something else is forgotten, and
// the login is made again the plain way (see postgres.cc).
#ifndef PLATFORM_SQL_PG_LOGIN_MEMORY_H_
#define PLATFORM_SQL_PG_LOGIN_MEMORY_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/pg_options.h"
#include "platform/sql/pg_targets.h"

namespace sql::pg {

// The key of one login: the address tried, the user and the database, which
// are what the server's choice of method (pg_hba.conf) depends on.
std::string LoginKey(const Target& target, const Options& o);

// The logins whose server asked for SCRAM-SHA-256 last time, at most
// `capacity` of them (the oldest leaves for a new one). Safe to use from
// several threads.
class ScramMemory {
 public:
  // Remembers nothing.
  explicit ScramMemory(std::size_t capacity) : capacity_(capacity) {}

  // True when the server of `key` asked for SCRAM-SHA-256 at its last login.
  bool Expects(std::string_view key);

  // Notes what the server of `key` asked for: remembered when `scram`, else forgotten.
  void Note(std::string_view key, bool scram);

  // The number of logins remembered (for tests).
  std::size_t size();

 private:
  const std::size_t capacity_;
  // Shared by the threads that open connections; held only to look up,
  // add or drop a key.
  std::mutex mu_;
  std::vector<std::string> keys_;  // oldest first
};

}  // namespace sql::pg

#endif  // PLATFORM_SQL_PG_LOGIN_MEMORY_H_
