#include "platform/postgres/targets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace postgres {
namespace {

// Each page opens a new connection, so without a cache every page would run
// the resolver again ("localhost" alone means reading /etc/hosts; another
// name may mean a DNS round trip). A second keeps that to about once a
// second per name while a changed address (an edited hosts file, a DNS
// record moved to a new server) is still followed within a second.
constexpr std::size_t kCacheCapacity = 16;
constexpr auto kCacheLifetime = std::chrono::seconds(1);

TargetCache& ProcessCache() {
  // Never destroyed: connections may still open while the process exits.
  static TargetCache* cache = new TargetCache(kCacheCapacity, kCacheLifetime);
  return *cache;
}

base::Result<std::shared_ptr<const Targets>> SocketTarget(const Options& o) {
  Target t;
  const std::string path = o.host + "/.s.PGSQL." + o.port;
  sockaddr_un un{};
  if (path.size() >= sizeof un.sun_path) {
    return {nullptr, base::Error("Unix-domain socket path \"" + path + "\" is too long (maximum " +
                                 std::to_string(sizeof un.sun_path - 1) + " bytes)")};
  }
  un.sun_family = AF_UNIX;
  path.copy(un.sun_path, path.size());
  std::memcpy(&t.address, &un, sizeof un);
  t.size = sizeof un;
  t.prefix = "connection to server on socket \"" + path + "\" failed: ";
  t.hint = "\n\tIs the server running locally and accepting connections on that socket?";
  return {std::make_shared<const Targets>(Targets{std::move(t)}), {}};
}

// Every address `name` stands for, by the system's resolver.
base::Result<Targets> Resolve(const std::string& name, bool numeric, const std::string& port) {
  Targets targets;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numeric) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    if (numeric) {
      return {{}, base::Error("could not parse network address \"" + name + "\": " + why)};
    }
    return {{}, base::Error("could not translate host name \"" + name + "\" to address: " + why)};
  }
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Target t;
    std::memcpy(&t.address, a->ai_addr, a->ai_addrlen);
    t.size = static_cast<socklen_t>(a->ai_addrlen);
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        a->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    inet_ntop(a->ai_family, raw, text, sizeof text);
    t.prefix = "connection to server at \"" + name + "\"";
    if (name != text) t.prefix += std::string(" (") + text + ")";
    t.prefix += ", port " + port + " failed: ";
    t.hint = "\n\tIs the server running on that host and accepting TCP/IP connections?";
    targets.push_back(std::move(t));
  }
  freeaddrinfo(list);
  return {std::move(targets), {}};
}

}  // namespace

base::Result<std::shared_ptr<const Targets>> ResolveTargets(const Options& o) {
  if (o.hostaddr.empty() && o.host.starts_with('/')) return SocketTarget(o);
  const bool numeric = !o.hostaddr.empty();
  const std::string& name = numeric ? o.hostaddr : o.host;
  std::string key(numeric ? "addr " : "name ");
  key += name;
  key.push_back('\0');
  key += o.port;
  return ProcessCache().Get(key, base::DeadlineClock::now(),
                            [&] { return Resolve(name, numeric, o.port); });
}

std::size_t TargetCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<const Targets> TargetCache::Find(const std::string& key,
                                                 base::DeadlineClock::time_point now) {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.key == key) return now < e.expires ? e.targets : nullptr;
  }
  return nullptr;
}

void TargetCache::Keep(const std::string& key, std::shared_ptr<const Targets> targets,
                       base::DeadlineClock::time_point now) {
  std::lock_guard lock(mu_);
  Entry fresh{key, std::move(targets), now + lifetime_};
  for (Entry& e : entries_) {
    if (e.key == key) {
      e = std::move(fresh);
      return;
    }
  }
  if (entries_.size() < capacity_) {
    entries_.push_back(std::move(fresh));
    return;
  }
  if (entries_.empty()) return;
  auto first =
      std::min_element(entries_.begin(), entries_.end(),
                       [](const Entry& a, const Entry& b) { return a.expires < b.expires; });
  *first = std::move(fresh);
}

}  // namespace postgres
