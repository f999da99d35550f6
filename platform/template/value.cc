#include "platform/template/value.h"

#include <algorithm>
#include <type_traits>

namespace tmpl {

static_assert(sizeof(Value) == 16, "a Value must fit two registers");
static_assert(std::is_trivially_copyable_v<Value>);

namespace {

std::size_t MapSize(const void* m) { return static_cast<const Map*>(m)->entries().size(); }

bool MapFind(const void* m, std::string_view key, Value* out) {
  const Value* v = static_cast<const Map*>(m)->Find(key);
  if (v == nullptr) return false;
  *out = *v;
  return true;
}

bool MapEach(const void* m, void* context, MapVisitor visit) {
  for (const auto& [key, value] : static_cast<const Map*>(m)->entries()) {
    if (!visit(context, key, value)) return false;
  }
  return true;
}

bool KeyLess(const Map::Entry& e, std::string_view key) { return e.first < key; }

}  // namespace

namespace internal {
const MapType kMapType{&MapSize, &MapFind, &MapEach};
}  // namespace internal

Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const Entry& e : entries) Set(e.first, e.second);
}

void Map::Set(std::string_view key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess);
  if (it != entries_.end() && it->first == key) {
    it->second = value;
  } else {
    entries_.insert(it, Entry{key, value});
  }
}

const Value* Map::Find(std::string_view key) const {
  // Page data maps are small: a scan beats a binary search on them.
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

}  // namespace tmpl
