// Rendering: walks an escaped copy, evaluating actions against the data. No
// parsing, no context analysis and no locks happen here; the Program is only
// read. Internally a step returns false after storing its error in the
// Executor, so the common path builds no error objects.
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>

#include "platform/template/excerpt.h"
#include "platform/template/program.h"

namespace tmpl::detail {
namespace {

constexpr int kMaxDepth = 1000;  // nested template calls, against runaway recursion

bool Truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNone:
      return false;
    case Value::Kind::kBool:
      return v.boolean();
    case Value::Kind::kInt:
      return v.integer() != 0;
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      return !v.text().empty();
    case Value::Kind::kTime:
    case Value::Kind::kRecord:
      return true;
    case Value::Kind::kList:
      return v.list_type().size(v.object()) != 0;
    case Value::Kind::kMap:
      return v.map_type().size(v.object()) != 0;
  }
  return false;
}

bool IsText(const Value& v) {
  return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kHTML;
}

std::string Quote(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

std::string Incompatible(const Value& a, const Value& b) {
  std::string m = "incompatible types for comparison: ";
  m.append(KindName(a)).append(" and ").append(KindName(b));
  return m;
}

// The field table of a value's record type, as an address range; empty for
// a value that is no record. A field's memo lies inside it exactly when the
// field was last found in this type: one unsigned comparison, since below
// the table, past it, or null all land outside [0, bytes) once the table's
// start is subtracted.
class FieldTable {
 public:
  explicit FieldTable(const Value& v) {
    if (v.kind() != Value::Kind::kRecord) return;
    const RecordType& t = v.record_type();
    start_ = reinterpret_cast<std::uintptr_t>(t.fields);
    bytes_ = t.size * sizeof(tmpl::Field);
  }

  // True when `f` was last found in this table; then `field` is where.
  bool Memoised(const FieldName& f, const tmpl::Field*& field) const {
    const tmpl::Field* memo = f.memo.load(std::memory_order_relaxed);
    if (reinterpret_cast<std::uintptr_t>(memo) - start_ >= bytes_) return false;
    field = memo;
    return true;
  }

 private:
  std::uintptr_t start_ = 0;
  std::size_t bytes_ = 0;
};

// True when v is a record of the type in whose table `f` was last found;
// then `field` is that field.
bool Memoised(const Value& v, const FieldName& f, const tmpl::Field*& field) {
  return FieldTable(v).Memoised(f, field);
}

// Field or key `f` of v; `found` tells whether there was one. The value
// comes back in registers, which keeps field chains out of memory.
Value ReadField(const Value& v, const FieldName& f, bool& found) {
  found = true;
  const tmpl::Field* known;
  if (Memoised(v, f, known)) return known->get(v.object());
  if (v.kind() == Value::Kind::kRecord) {
    const RecordType& t = v.record_type();
    const tmpl::Field* end = t.fields + t.size;
    for (const tmpl::Field* field = t.fields; field != end; ++field) {
      if (field->name == f.name) {
        f.memo.store(field, std::memory_order_relaxed);
        return field->get(v.object());
      }
    }
  } else if (v.kind() == Value::Kind::kMap) {
    Value out;
    if (v.map_type().find(v.object(), f.name, &out)) return out;
  }
  found = false;
  return Value();
}

std::string NoField(const Value& v, std::string_view name) {
  if (v.kind() == Value::Kind::kMap) return "map has no entry for key " + Quote(name);
  std::string m = "no field " + Quote(name);
  m.append(" in ").append(KindName(v));
  return m;
}

// a == b for the kinds that compare; false for the others.
bool Equal(const Value& a, const Value& b, bool& eq) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNone:
      eq = true;
      return true;
    case Value::Kind::kBool:
      eq = a.boolean() == b.boolean();
      return true;
    case Value::Kind::kInt:
      eq = a.integer() == b.integer();
      return true;
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      eq = a.text() == b.text();
      return true;
    case Value::Kind::kTime:
      eq = a.time().unix_seconds() == b.time().unix_seconds() &&
           a.time().nanos() == b.time().nanos();
      return true;
    default:
      return false;
  }
}

std::string Uncomparable(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return Incompatible(a, b);
  return "cannot compare values of type " + std::string(KindName(a));
}

// The sign of a - b for ints, texts and times; false for the others.
bool Order(const Value& a, const Value& b, int& sign) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kInt:
      sign = a.integer() < b.integer() ? -1 : a.integer() > b.integer();
      return true;
    case Value::Kind::kText:
    case Value::Kind::kHTML: {
      const int c = a.text().compare(b.text());
      sign = c < 0 ? -1 : c > 0;
      return true;
    }
    case Value::Kind::kTime: {
      const auto& x = a.time();
      const auto& y = b.time();
      if (x.unix_seconds() != y.unix_seconds()) {
        sign = x.unix_seconds() < y.unix_seconds() ? -1 : 1;
      } else {
        sign = x.nanos() < y.nanos() ? -1 : x.nanos() > y.nanos();
      }
      return true;
    }
    default:
      return false;
  }
}

// Whether comparison `func` (eq, ne, lt, le, gt or ge) holds for a - b of
// sign `sign`.
bool Holds(Func func, int sign) {
  return func == Func::kEq   ? sign == 0
         : func == Func::kNe ? sign != 0
         : func == Func::kLt ? sign < 0
         : func == Func::kLe ? sign <= 0
         : func == Func::kGt ? sign > 0
                             : sign >= 0;
}

std::string Unordered(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return Incompatible(a, b);
  return "invalid type for comparison: " + std::string(KindName(a));
}

class Executor {
 public:
  Executor(const Program& p, std::string& out) : p_(p), out_(out) {}

  base::Error Render(int copy, const Value& data) {
    if (!Call(copy, data)) return std::move(err_);
    return {};
  }

 private:
  struct Frame {
    const Compiled* copy;
    std::size_t base;  // index of $ in vars_
  };

  bool Fail(const Frame& f, int line, const std::string& message) {
    err_ = base::Error("template: " + f.copy->tree->name + ":" + std::to_string(line) + ": " +
                       message);
    return false;
  }

  void Set(const Frame& f, int slot, const Value& v) {
    if (slot >= 0) vars_[f.base + static_cast<std::size_t>(slot)] = v;
  }

  bool Call(int copy, const Value& dot) {
    const Compiled& c = *p_.copies[static_cast<std::size_t>(copy)];
    if (c.error) {
      err_ = Unescapable(c.tree->name, c.error);  // never run what could not be escaped
      return false;
    }
    if (depth_ >= kMaxDepth) {
      err_ = base::Error("template: " + c.tree->name + ": exceeded maximum template depth (" +
                         std::to_string(kMaxDepth) + ")");
      return false;
    }
    ++depth_;
    const Frame f{&c, vars_.size()};
    vars_.resize(f.base + static_cast<std::size_t>(c.tree->slots));
    vars_[f.base] = dot;
    const bool ok = Run(f, c.body, dot);
    vars_.resize(f.base);
    --depth_;
    return ok;
  }

  // The render loop: text, and the field of dot that an action writes, are
  // handled here; every other node goes through Step, so that this loop
  // keeps its state in registers.
  bool Run(const Frame& f, const std::vector<CNode>& nodes, const Value& dot) {
    std::string& out = out_;
    const FieldTable table(dot);  // dot is the same for every node here
    for (const CNode& cn : nodes) {
      if (!cn.text.empty()) out.append(cn.text);
      if (cn.field != nullptr) {
        const tmpl::Field* known;
        if (table.Memoised(*cn.field, known)) {
          WritePlanned(out, cn.plan, cn.chain, known->get(dot.object()), scratch_);
          continue;
        }
      } else if (cn.kind == Node::Kind::kText) {
        continue;
      }
      if (!Step(f, cn, dot)) return false;
    }
    return true;
  }

  // Runs node `cn` but for its text.
  [[gnu::noinline]] bool Step(const Frame& f, const CNode& cn, const Value& dot) {
    switch (cn.kind) {
      case Node::Kind::kText:
        return true;
      case Node::Kind::kAction: {
        const Value v = Eval(f, cn.line, *cn.expr, dot);
        if (err_) return false;
        if (cn.value_var >= 0) {
          Set(f, cn.value_var, v);
        } else {
          WritePlanned(out_, cn.plan, cn.chain, v, scratch_);
        }
        return true;
      }
      case Node::Kind::kIf:
        if (cn.comparison != nullptr) {
          bool yes = false;
          if (!Compare(f, cn.line, *cn.comparison, dot, yes)) return false;
          const std::vector<CNode>& branch = yes ? cn.body : cn.otherwise;
          if (branch.size() == 1 && branch[0].kind == Node::Kind::kText) {
            out_.append(branch[0].text);  // a branch of text alone, as Run writes it
            return true;
          }
          return branch.empty() || Run(f, branch, dot);
        }
        [[fallthrough]];
      case Node::Kind::kWith: {
        const Value v = Eval(f, cn.line, *cn.expr, dot);
        if (err_) return false;
        Set(f, cn.value_var, v);
        return Truth(v) ? Run(f, cn.body, cn.kind == Node::Kind::kWith ? v : dot)
                        : Run(f, cn.otherwise, dot);
      }
      case Node::Kind::kRange:
        return Range(f, cn, dot);
      case Node::Kind::kCall: {
        const Value arg = cn.node->has_expr ? Eval(f, cn.line, *cn.expr, dot) : Value();
        if (err_) return false;
        return Call(cn.callee, arg);
      }
    }
    return true;
  }

  // Whether comparison `e` of two operands holds, into `yes`, exactly as
  // Apply finds it; false on failure.
  [[gnu::always_inline]] bool Compare(const Frame& f, int line, const Expr& e, const Value& dot,
                                      bool& yes) {
    const Value a = Eval(f, line, e.args[0], dot);
    if (err_) return false;
    const Value b = Eval(f, line, e.args[1], dot);
    if (err_) return false;
    return Test(f, line, e.func, a, b, yes);
  }

  // Whether `a func b` holds for a comparison (eq, ne, lt, le, gt or ge),
  // into `yes`; false after storing the error when a and b do not compare so.
  [[gnu::always_inline]] bool Test(const Frame& f, int line, Func func, const Value& a,
                                   const Value& b, bool& yes) {
    if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
      yes = Holds(func, a.integer() < b.integer() ? -1 : a.integer() > b.integer());
      return true;
    }
    if (func == Func::kEq || func == Func::kNe) {
      bool eq = false;
      if (!Equal(a, b, eq)) return Fail(f, line, Uncomparable(a, b));
      yes = eq == (func == Func::kEq);
      return true;
    }
    int sign = 0;
    if (!Order(a, b, sign)) return Fail(f, line, Unordered(a, b));
    yes = Holds(func, sign);
    return true;
  }

  struct MapRange {
    Executor* self;
    const Frame* f;
    const CNode* cn;
    bool ok;
  };

  bool Range(const Frame& f, const CNode& cn, const Value& dot) {
    const Node& n = *cn.node;
    const Value v = Eval(f, n.line, n.expr, dot);
    if (err_) return false;
    switch (v.kind()) {
      case Value::Kind::kNone:
        return Run(f, cn.otherwise, dot);
      case Value::Kind::kList: {
        const ListType& t = v.list_type();
        const std::size_t size = t.size(v.object());
        if (size == 0) return Run(f, cn.otherwise, dot);
        for (std::size_t i = 0; i < size; ++i) {
          const Value element = t.at(v.object(), i);
          Set(f, n.key_var, Value(i));
          Set(f, n.value_var, element);
          if (!Run(f, cn.body, element)) return false;
        }
        return true;
      }
      case Value::Kind::kMap: {
        if (v.map_type().size(v.object()) == 0) return Run(f, cn.otherwise, dot);
        MapRange r{this, &f, &cn, true};
        v.map_type().each(v.object(), &r, [](void* ctx, std::string_view key, const Value& value) {
          auto& mr = *static_cast<MapRange*>(ctx);
          mr.self->Set(*mr.f, mr.cn->node->key_var, Value(key));
          mr.self->Set(*mr.f, mr.cn->node->value_var, value);
          mr.ok = mr.self->Run(*mr.f, mr.cn->body, value);
          return mr.ok;
        });
        return r.ok;
      }
      default:
        return Fail(f, n.line, "range can't iterate over " + std::string(KindName(v)));
    }
  }

  // The value of `e`. On failure err_ is set and the value is meaningless;
  // values travel in registers, not through memory, on this path. The
  // commonest shapes (a literal, dot, a variable, a call, and a field of dot
  // found where it was last time) are handled inline where they are used;
  // the rest go through EvalChain.
  [[gnu::always_inline]] Value Eval(const Frame& f, int line, const Expr& e, const Value& dot) {
    switch (e.shape) {
      case Expr::Shape::kDot:
        return dot;
      case Expr::Shape::kVar:
        return vars_[f.base + static_cast<std::size_t>(e.var)];
      case Expr::Shape::kText:
        return Value(std::string_view(e.text));
      case Expr::Shape::kInt:
        return Value(e.number);
      case Expr::Shape::kBool:
        return Value(e.number != 0);
      case Expr::Shape::kCall:
        return Apply(f, line, e, dot);
      case Expr::Shape::kDotField:
        if (const tmpl::Field * known; Memoised(dot, e.fields[0], known)) {
          return known->get(dot.object());
        }
        break;
      case Expr::Shape::kChain:
        break;
    }
    return EvalChain(f, line, e, dot);
  }

  // Eval for any expression.
  [[gnu::noinline]] Value EvalChain(const Frame& f, int line, const Expr& e, const Value& dot) {
    Value v;
    switch (e.kind) {
      case Expr::Kind::kDot:
        v = dot;
        break;
      case Expr::Kind::kVar:
        v = vars_[f.base + static_cast<std::size_t>(e.var)];
        break;
      case Expr::Kind::kText:
        v = Value(std::string_view(e.text));
        break;
      case Expr::Kind::kInt:
        v = Value(e.number);
        break;
      case Expr::Kind::kBool:
        v = Value(e.number != 0);
        break;
      case Expr::Kind::kCall:
        v = Apply(f, line, e, dot);
        if (err_) return v;
        break;
    }
    for (const FieldName& name : e.fields) {
      bool found;
      const Value next = ReadField(v, name, found);
      if (!found) {
        Fail(f, line, NoField(v, name.name));
        return v;
      }
      v = next;
    }
    return v;
  }

  [[gnu::noinline]] Value Apply(const Frame& f, int line, const Expr& e, const Value& dot) {
    Value a = Eval(f, line, e.args[0], dot);
    if (err_) return a;
    switch (e.func) {
      case Func::kLen:
        if (IsText(a)) return Value(a.text().size());
        if (a.kind() == Value::Kind::kList) return Value(a.list_type().size(a.object()));
        if (a.kind() == Value::Kind::kMap) return Value(a.map_type().size(a.object()));
        Fail(f, line, "len of " + std::string(KindName(a)));
        return a;
      case Func::kNot:
        return Value(!Truth(a));
      case Func::kAnd:
      case Func::kOr:
        // The first argument that decides, as is; the rest are not evaluated.
        for (std::size_t i = 1; i < e.args.size() && Truth(a) == (e.func == Func::kAnd); ++i) {
          a = Eval(f, line, e.args[i], dot);
          if (err_) return a;
        }
        return a;
      case Func::kEq:
      case Func::kNe: {
        bool any = false;  // a equals one of the others
        for (std::size_t i = 1; i < e.args.size() && !any; ++i) {
          const Value b = Eval(f, line, e.args[i], dot);
          if (err_ || !Test(f, line, Func::kEq, a, b, any)) return b;
        }
        return Value(e.func == Func::kEq ? any : !any);
      }
      case Func::kLt:
      case Func::kLe:
      case Func::kGt:
      case Func::kGe: {
        const Value b = Eval(f, line, e.args[1], dot);
        bool holds = false;
        if (err_ || !Test(f, line, e.func, a, b, holds)) return b;
        return Value(holds);
      }
      case Func::kIndex:
        for (std::size_t i = 1; i < e.args.size(); ++i) {
          const Value key = Eval(f, line, e.args[i], dot);
          if (err_ || !Index(f, line, a, key)) return a;
        }
        return a;
      case Func::kExcerpt:
        return Excerpt(f, line, a, Eval(f, line, e.args[1], dot));
    }
    return a;
  }

  // excerpt N X: X as plain text of at most N characters.
  Value Excerpt(const Frame& f, int line, const Value& n, const Value& x) {
    if (err_) return x;
    if (n.kind() != Value::Kind::kInt || n.integer() < 1) {
      const std::string got =
          n.kind() == Value::Kind::kInt ? std::to_string(n.integer()) : std::string(KindName(n));
      Fail(f, line, "excerpt needs a length of at least 1, got " + got);
      return x;
    }
    if (!IsText(x)) {
      Fail(f, line, "excerpt of " + std::string(KindName(x)));
      return x;
    }
    std::string& text = made_.emplace_front();
    AppendExcerpt(text, x.text(), x.kind() == Value::Kind::kHTML,
                  static_cast<std::size_t>(n.integer()));
    return Value(std::string_view(text));
  }

  // a = a[key] for lists and maps.
  bool Index(const Frame& f, int line, Value& a, const Value& key) {
    Value next;
    if (a.kind() == Value::Kind::kList) {
      if (key.kind() != Value::Kind::kInt) {
        return Fail(f, line, "cannot index a list with " + std::string(KindName(key)));
      }
      const std::size_t size = a.list_type().size(a.object());
      if (key.integer() < 0 || static_cast<std::uint64_t>(key.integer()) >= size) {
        return Fail(f, line, "index out of range: " + std::to_string(key.integer()));
      }
      next = a.list_type().at(a.object(), static_cast<std::size_t>(key.integer()));
    } else if (a.kind() == Value::Kind::kMap) {
      if (key.kind() != Value::Kind::kText) {
        return Fail(f, line, "cannot index a map with " + std::string(KindName(key)));
      }
      if (!a.map_type().find(a.object(), key.text(), &next)) {
        return Fail(f, line, "map has no entry for key " + Quote(key.text()));
      }
    } else {
      return Fail(f, line, "cannot index " + std::string(KindName(a)));
    }
    a = next;
    return true;
  }

  const Program& p_;
  std::string& out_;
  std::vector<Value> vars_;              // the variables of every active call, $ first in each
  std::forward_list<std::string> made_;  // texts functions made, which values borrow till the end
  std::string scratch_;
  int depth_ = 0;
  base::Error err_;  // why the last step returned false
};

}  // namespace

base::Error Execute(const Program& program, int entry, std::string& out, const Value& data) {
  return Executor(program, out).Render(entry, data);
}

}  // namespace tmpl::detail
