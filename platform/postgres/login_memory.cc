#include "platform/postgres/login_memory.h"

#include <algorithm>

namespace postgres {

std::string LoginKey(const Target& target, const Options& o) {
  std::string key(reinterpret_cast<const char*>(&target.address), target.size);
  key.reserve(key.size() + o.user.size() + o.dbname.size() + 2);
  key.push_back('\0');
  key += o.user;
  key.push_back('\0');
  key += o.dbname;
  return key;
}

bool ScramPins::Pinned(std::string_view key) {
  std::lock_guard lock(mu_);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

void ScramPins::Pin(std::string_view key) {
  std::lock_guard lock(mu_);
  if (keys_.size() >= capacity_ || std::find(keys_.begin(), keys_.end(), key) != keys_.end()) {
    return;
  }
  keys_.emplace_back(key);
}

std::size_t ScramPins::size() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace postgres
