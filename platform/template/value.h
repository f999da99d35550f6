// The data a template reads: text, 64-bit integers, booleans, points in time,
// trusted HTML, lists, text-keyed maps and records whose fields are reached by
// name. A Value never copies what it shows: it points at the caller's strings,
// times, vectors, maps and records, which must outlive every render that uses
// it. Making a Value allocates nothing.
//
//   tmpl::Map data{{"title", "Pocetna"}, {"articles", tmpl::Value::List(articles)}};
//   auto err = set.Render(out, "homeHTML", data);
#ifndef PLATFORM_TEMPLATE_VALUE_H_
#define PLATFORM_TEMPLATE_VALUE_H_

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/html.h"
#include "platform/base/time.h"

namespace tmpl {

class Value;
class Map;

// One readable field of a record type: its name in templates and its reader.
struct Field {
  std::string_view name;
  Value (*get)(const void* record);
};

// The fields that templates may read from records of one C++ type.
struct alignas(16) RecordType {
  std::string_view name;  // the type's name in error messages
  const Field* fields;
  std::size_t size;
};

// How to read a list of any element type without copying it.
struct alignas(16) ListType {
  std::size_t (*size)(const void* list);
  Value (*at)(const void* list, std::size_t i);
};

// Called for each map entry in key order; returns false to stop.
using MapVisitor = bool (*)(void* context, std::string_view key, const Value& value);

// How to read a text-keyed map of any type without copying it.
struct alignas(16) MapType {
  std::size_t (*size)(const void* map);
  bool (*find)(const void* map, std::string_view key, Value* out);
  bool (*each)(const void* map, void* context, MapVisitor visit);  // false when a visit stopped
};

// Adapter<T>::Of(const T&) turns a T into a Value; specialise it for record types.
template <class T>
struct Adapter;

// A borrowed view of one datum.
class Value {
 public:
  enum class Kind : std::uint8_t { kNone, kBool, kInt, kText, kHTML, kTime, kList, kMap, kRecord };

  // No value: false, prints as nothing, null in JavaScript.
  Value() = default;

  // A boolean (only bool itself converts, so pointers never turn into one).
  template <class B>
  requires std::same_as<B, bool> Value(B b) : tag_(Tag(Kind::kBool)) { u_.i = b; }

  // An integer of any built-in integer type but bool and char.
  template <class I>
  requires std::integral<I> &&(!std::same_as<I, bool>)&&(!std::same_as<I, char>)Value(I i)
      : tag_(Tag(Kind::kInt)) {
    u_.i = static_cast<std::int64_t>(i);
  }

  // Text, borrowed.
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s) : tag_(Tag(Kind::kText, s.size())) { u_.s = s.data(); }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string&&) = delete;  // would dangle

  // Trusted HTML, borrowed.
  Value(const base::HTML& h) : tag_(Tag(Kind::kHTML, h.text.size())) { u_.s = h.text.data(); }
  Value(base::HTML&&) = delete;

  // A point in time, borrowed; prints as RFC 3339.
  Value(const base::Time& t) : tag_(Tag(Kind::kTime)) { u_.t = &t; }
  Value(base::Time&&) = delete;

  // A map of Values, borrowed.
  Value(const Map& m);
  Value(Map&&) = delete;

  // A record of the given type at `record`.
  static Value Record(const void* record, const RecordType& type);

  // A list of the given type at `list`.
  static Value List(const void* list, const ListType& type);

  // A text-keyed map of the given type at `map`.
  static Value MapOf(const void* map, const MapType& type);

  // A vector of anything Adapter knows.
  template <class T>
  static Value List(const std::vector<T>& v);

  // Trusted HTML from text the caller vouches for, borrowed.
  static Value TrustedHTML(std::string_view html);

  // Anything Adapter knows: Value::Of(article).
  template <class T>
  static Value Of(const T& x) {
    return Adapter<T>::Of(x);
  }

  // What this Value holds; every accessor below states the kinds it may be
  // called for (checked by assert in debug builds) and reads the payload
  // blindly otherwise.
  Kind kind() const { return static_cast<Kind>(tag_ & kKindMask); }

  // The boolean. REQUIRES: kind() == Kind::kBool.
  bool boolean() const {
    assert(kind() == Kind::kBool);
    return u_.i != 0;
  }

  // The integer. REQUIRES: kind() == Kind::kInt.
  std::int64_t integer() const {
    assert(kind() == Kind::kInt);
    return u_.i;
  }

  // The text or trusted HTML, borrowed. REQUIRES: kind() is kText or kHTML.
  std::string_view text() const {
    assert(kind() == Kind::kText || kind() == Kind::kHTML);
    return {u_.s, static_cast<std::size_t>(tag_ >> kKindBits)};
  }

  // The point in time, borrowed. REQUIRES: kind() == Kind::kTime.
  const base::Time& time() const {
    assert(kind() == Kind::kTime);
    return *u_.t;
  }

  // The list, map or record, to be read through its type. REQUIRES: kind() is
  // kList, kMap or kRecord.
  const void* object() const {
    assert(kind() == Kind::kList || kind() == Kind::kMap || kind() == Kind::kRecord);
    return u_.p;
  }

  // How to read the list. REQUIRES: kind() == Kind::kList.
  const ListType& list_type() const {
    assert(kind() == Kind::kList);
    return *static_cast<const ListType*>(type());
  }

  // How to read the map. REQUIRES: kind() == Kind::kMap.
  const MapType& map_type() const {
    assert(kind() == Kind::kMap);
    return *static_cast<const MapType*>(type());
  }

  // The record's fields. REQUIRES: kind() == Kind::kRecord.
  const RecordType& record_type() const {
    assert(kind() == Kind::kRecord);
    return *static_cast<const RecordType*>(type());
  }

 private:
  // Sixteen bytes, so that a Value is returned in two registers: the payload,
  // then a tag word holding the kind in its low bits and, above them, a
  // text's length or the address of a list, map or record type (which are
  // aligned to 16 bytes for this).
  static constexpr unsigned kKindBits = 4;
  static constexpr std::uint64_t kKindMask = (1u << kKindBits) - 1;

  static std::uint64_t Tag(Kind kind, std::size_t size = 0) {
    return static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(size) << kKindBits);
  }
  static std::uint64_t Tag(Kind kind, const void* type) {
    return static_cast<std::uint64_t>(kind) | reinterpret_cast<std::uintptr_t>(type);
  }
  const void* type() const {
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(tag_ & ~kKindMask));
  }

  union {
    std::int64_t i;
    const char* s;
    const base::Time* t;
    const void* p;
  } u_{};
  std::uint64_t tag_ = 0;
};

// A small map from text keys to Values, kept sorted by key (byte order). Keys
// and values are borrowed like any Value.
class Map {
 public:
  using Entry = std::pair<std::string_view, Value>;

  Map() = default;

  // The given entries; a repeated key keeps its last value.
  Map(std::initializer_list<Entry> entries);

  // Sets `key` to `value`, replacing an earlier value.
  void Set(std::string_view key, Value value);

  // The value of `key`, or nullptr.
  const Value* Find(std::string_view key) const;

  // The entries in key order.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The type tables behind Value::List(vector), Value(Map) and Adapter of std::map.
namespace internal {

template <class T>
std::size_t VectorSize(const void* v) {
  return static_cast<const std::vector<T>*>(v)->size();
}

template <class T>
Value VectorAt(const void* v, std::size_t i) {
  return Adapter<T>::Of((*static_cast<const std::vector<T>*>(v))[i]);
}

template <class T>
inline constexpr ListType kVectorType{&VectorSize<T>, &VectorAt<T>};

extern const MapType kMapType;

template <class M>
std::size_t StdMapSize(const void* m) {
  return static_cast<const M*>(m)->size();
}

template <class M>
bool StdMapFind(const void* m, std::string_view key, Value* out) {
  const M& map = *static_cast<const M*>(m);
  auto it = map.end();
  if constexpr (requires { typename M::key_compare::is_transparent; }) {
    it = map.find(key);
  } else {
    it = map.find(typename M::key_type(key));  // this comparator cannot compare views
  }
  if (it == map.end()) return false;
  *out = Adapter<typename M::mapped_type>::Of(it->second);
  return true;
}

template <class M>
bool StdMapEach(const void* m, void* context, MapVisitor visit) {
  for (const auto& [k, v] : *static_cast<const M*>(m)) {
    if (!visit(context, k, Adapter<typename M::mapped_type>::Of(v))) return false;
  }
  return true;
}

template <class M>
inline constexpr MapType kStdMapType{&StdMapSize<M>, &StdMapFind<M>, &StdMapEach<M>};

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto Member>
Value ReadMember(const void* record) {
  using M = MemberOf<decltype(Member)>;
  return Adapter<typename M::Type>::Of(static_cast<const typename M::Class*>(record)->*Member);
}

}  // namespace internal

// The field `name` that reads the data member `Member`: FieldOf<&Article::Title>("Title").
template <auto Member>
constexpr Field FieldOf(std::string_view name) {
  return Field{name, &internal::ReadMember<Member>};
}

inline Value Value::Record(const void* record, const RecordType& type) {
  Value v;
  v.tag_ = Tag(Kind::kRecord, &type);
  v.u_.p = record;
  return v;
}

inline Value Value::List(const void* list, const ListType& type) {
  Value v;
  v.tag_ = Tag(Kind::kList, &type);
  v.u_.p = list;
  return v;
}

inline Value Value::MapOf(const void* map, const MapType& type) {
  Value v;
  v.tag_ = Tag(Kind::kMap, &type);
  v.u_.p = map;
  return v;
}

inline Value Value::TrustedHTML(std::string_view html) {
  Value v;
  v.tag_ = Tag(Kind::kHTML, html.size());
  v.u_.s = html.data();
  return v;
}

inline Value::Value(const Map& m) : tag_(Tag(Kind::kMap, &internal::kMapType)) { u_.p = &m; }

template <class T>
Value Value::List(const std::vector<T>& v) {
  return List(&v, internal::kVectorType<T>);
}

template <>
struct Adapter<Value> {
  static Value Of(const Value& v) { return v; }
};
template <>
struct Adapter<std::string> {
  static Value Of(const std::string& s) { return Value(s); }
};
template <>
struct Adapter<std::string_view> {
  static Value Of(std::string_view s) { return Value(s); }
};
template <>
struct Adapter<base::HTML> {
  static Value Of(const base::HTML& h) { return Value(h); }
};
template <>
struct Adapter<base::Time> {
  static Value Of(const base::Time& t) { return Value(t); }
};
template <>
struct Adapter<bool> {
  static Value Of(bool b) { return Value(b); }
};
template <std::integral I>
requires(!std::same_as<I, bool>) && (!std::same_as<I, char>)struct Adapter<I> {
  static Value Of(I i) { return Value(i); }
};
template <>
struct Adapter<Map> {
  static Value Of(const Map& m) { return Value(m); }
};
template <class T>
struct Adapter<std::vector<T>> {
  static Value Of(const std::vector<T>& v) { return Value::List(v); }
};
template <class T, class C>
struct Adapter<std::map<std::string, T, C>> {
  static Value Of(const std::map<std::string, T, C>& m) {
    return Value::MapOf(&m, internal::kStdMapType<std::map<std::string, T, C>>);
  }
};

}  // namespace tmpl

#endif  // PLATFORM_TEMPLATE_VALUE_H_
