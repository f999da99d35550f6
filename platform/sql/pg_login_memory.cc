#include "platform/sql/pg_login_memory.h"

#include <algorithm>

namespace sql::pg {

std::string LoginKey(const Target& target, const Options& o) {
  std::string key(reinterpret_cast<const char*>(&target.address), target.size);
  key.reserve(key.size() + o.user.size() + o.dbname.size() + 2);
  key.push_back('\0');
  key += o.user;
  key.push_back('\0');
  key += o.dbname;
  return key;
}

bool ScramMemory::Expects(std::string_view key) {
  std::lock_guard lock(mu_);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

void ScramMemory::Note(std::string_view key, bool scram) {
  std::lock_guard lock(mu_);
  auto kept = std::find(keys_.begin(), keys_.end(), key);
  if (!scram) {
    if (kept != keys_.end()) keys_.erase(kept);
    return;
  }
  if (kept != keys_.end() || capacity_ == 0) return;
  if (keys_.size() >= capacity_) keys_.erase(keys_.begin());
  keys_.emplace_back(key);
}

std::size_t ScramMemory::size() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace sql::pg
