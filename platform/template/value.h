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
struct RecordType {
  std::string_view name;  // the type's name in error messages
  const Field* fields;
  std::size_t size;
};

// How to read a list of any element type without copying it.
struct ListType {
  std::size_t (*size)(const void* list);
  Value (*at)(const void* list, std::size_t i);
};

// Called for each map entry in key order; returns false to stop.
using MapVisitor = bool (*)(void* context, std::string_view key, const Value& value);

// How to read a text-keyed map of any type without copying it.
struct MapType {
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
  requires std::same_as<B, bool> Value(B b) : kind_(Kind::kBool) { u_.b = b; }

  // An integer of any built-in integer type but bool and char.
  template <class I>
  requires std::integral<I> &&(!std::same_as<I, bool>)&&(!std::same_as<I, char>)Value(I i)
      : kind_(Kind::kInt) {
    u_.i = static_cast<std::int64_t>(i);
  }

  // Text, borrowed.
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s) : kind_(Kind::kText) { u_.s = {s.data(), s.size()}; }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string&&) = delete;  // would dangle

  // Trusted HTML, borrowed.
  Value(const base::HTML& h) : kind_(Kind::kHTML) { u_.s = {h.text.data(), h.text.size()}; }
  Value(base::HTML&&) = delete;

  // A point in time, borrowed; prints as RFC 3339.
  Value(const base::Time& t) : kind_(Kind::kTime) { u_.t = &t; }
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

  Kind kind() const { return kind_; }
  bool boolean() const { return u_.b; }                       // kBool
  std::int64_t integer() const { return u_.i; }               // kInt
  std::string_view text() const { return {u_.s.p, u_.s.n}; }  // kText, kHTML
  const base::Time& time() const { return *u_.t; }            // kTime
  const void* object() const { return u_.c.p; }               // kList, kMap, kRecord
  const ListType& list_type() const { return *static_cast<const ListType*>(u_.c.type); }
  const MapType& map_type() const { return *static_cast<const MapType*>(u_.c.type); }
  const RecordType& record_type() const { return *static_cast<const RecordType*>(u_.c.type); }

 private:
  Kind kind_ = Kind::kNone;
  union {
    bool b;
    std::int64_t i;
    struct {
      const char* p;
      std::size_t n;
    } s;
    const base::Time* t;
    struct {
      const void* p;
      const void* type;
    } c;
  } u_{};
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

inline Value::Value(const Map& m) : kind_(Kind::kMap) { u_.c = {&m, &internal::kMapType}; }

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
