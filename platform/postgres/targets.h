// The addresses a connection tries, in order, and how libpq names each in
// its messages: the socket in a folder, the one numeric address given, or
// every address a host name resolves to. What a name resolved to is kept
// for a second (see TargetCache).
#ifndef PLATFORM_POSTGRES_TARGETS_H_
#define PLATFORM_POSTGRES_TARGETS_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/postgres/options.h"

namespace postgres {

// An address to try, and how libpq names it in its messages.
struct Target {
  sockaddr_storage address{};
  socklen_t size = 0;
  std::string prefix;  // "connection to server at ... failed: "
  std::string hint;    // the line libpq adds when the connect itself fails
};

// The addresses of one host, in the order to try them.
using Targets = std::vector<Target>;

// The addresses to try for `o`; an error in libpq's words when the name does
// not resolve or the address does not parse.
base::Result<std::shared_ptr<const Targets>> ResolveTargets(const Options& o);

// What names resolved to, each kept until `lifetime` has passed, at most
// `capacity` of them (the one that expires first leaves for a new one). A
// failure is never kept. Safe to use from several threads.
class TargetCache {
 public:
  // An empty cache.
  TargetCache(std::size_t capacity, base::DeadlineClock::duration lifetime)
      : capacity_(capacity), lifetime_(lifetime) {}

  // The targets kept for `key` at `now`, else `resolve()`'s, kept when it
  // succeeds. The lock is not held while resolving.
  template <typename Resolve>
  base::Result<std::shared_ptr<const Targets>> Get(const std::string& key,
                                                   base::DeadlineClock::time_point now,
                                                   Resolve&& resolve) {
    if (auto kept = Find(key, now)) return {std::move(kept), {}};
    base::Result<Targets> fresh = resolve();
    if (fresh.err) return {nullptr, fresh.err};
    auto shared = std::make_shared<const Targets>(std::move(fresh.value));
    Keep(key, shared, now);
    return {std::move(shared), {}};
  }

  // The number of names kept, expired or not (for tests).
  std::size_t size();

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Targets> targets;
    base::DeadlineClock::time_point expires;
  };

  std::shared_ptr<const Targets> Find(const std::string& key, base::DeadlineClock::time_point now);
  void Keep(const std::string& key, std::shared_ptr<const Targets> targets,
            base::DeadlineClock::time_point now);

  const std::size_t capacity_;
  const base::DeadlineClock::duration lifetime_;
  // Shared by the threads that open connections; held only to look up or
  // replace an entry.
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_TARGETS_H_
