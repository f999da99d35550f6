// Rendering: walks an escaped copy, evaluating actions against the data. No
// parsing, no context analysis and no locks happen here; the Program is only read.
#include <string>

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

// Reads field or key `name` of v; returns an error message or "".
std::string Field(const Value& v, const std::string& name, Value& out) {
  if (v.kind() == Value::Kind::kMap) {
    if (v.map_type().find(v.object(), name, &out)) return "";
    return "map has no entry for key " + Quote(name);
  }
  if (v.kind() == Value::Kind::kRecord) {
    const RecordType& t = v.record_type();
    for (std::size_t i = 0; i < t.size; ++i) {
      if (t.fields[i].name == name) {
        out = t.fields[i].get(v.object());
        return "";
      }
    }
  }
  return "no field " + Quote(name) + " in " + std::string(KindName(v));
}

// a == b for the kinds that compare; an error message otherwise.
std::string Equal(const Value& a, const Value& b, bool& eq) {
  if (IsText(a) && IsText(b) && a.kind() == b.kind()) {
    eq = a.text() == b.text();
    return "";
  }
  if (a.kind() != b.kind())
    return "incompatible types for comparison: " + std::string(KindName(a)) + " and " +
           std::string(KindName(b));
  switch (a.kind()) {
    case Value::Kind::kNone:
      eq = true;
      return "";
    case Value::Kind::kBool:
      eq = a.boolean() == b.boolean();
      return "";
    case Value::Kind::kInt:
      eq = a.integer() == b.integer();
      return "";
    case Value::Kind::kTime:
      eq = a.time().unix_seconds() == b.time().unix_seconds() &&
           a.time().nanos() == b.time().nanos();
      return "";
    default:
      return "cannot compare values of type " + std::string(KindName(a));
  }
}

// The sign of a - b for ints, texts and times; an error message otherwise.
std::string Order(const Value& a, const Value& b, int& sign) {
  if (a.kind() != b.kind())
    return "incompatible types for comparison: " + std::string(KindName(a)) + " and " +
           std::string(KindName(b));
  switch (a.kind()) {
    case Value::Kind::kInt:
      sign = a.integer() < b.integer() ? -1 : a.integer() > b.integer();
      return "";
    case Value::Kind::kText:
    case Value::Kind::kHTML: {
      const int c = a.text().compare(b.text());
      sign = c < 0 ? -1 : c > 0;
      return "";
    }
    case Value::Kind::kTime: {
      const auto& x = a.time();
      const auto& y = b.time();
      if (x.unix_seconds() != y.unix_seconds()) {
        sign = x.unix_seconds() < y.unix_seconds() ? -1 : 1;
      } else {
        sign = x.nanos() < y.nanos() ? -1 : x.nanos() > y.nanos();
      }
      return "";
    }
    default:
      return "invalid type for comparison: " + std::string(KindName(a));
  }
}

class Executor {
 public:
  Executor(const Program& p, std::string& out) : p_(p), out_(out) {}

  base::Error Call(int copy, const Value& dot) {
    const Compiled& c = *p_.copies[static_cast<std::size_t>(copy)];
    if (depth_ >= kMaxDepth) {
      return base::Error("template: " + c.tree->name + ": exceeded maximum template depth (" +
                         std::to_string(kMaxDepth) + ")");
    }
    ++depth_;
    const Frame f{&c, vars_.size()};
    vars_.resize(f.base + static_cast<std::size_t>(c.tree->slots));
    vars_[f.base] = dot;
    base::Error err = Run(f, c.body, dot);
    vars_.resize(f.base);
    --depth_;
    return err;
  }

 private:
  struct Frame {
    const Compiled* copy;
    std::size_t base;  // index of $ in vars_
  };

  base::Error Fail(const Frame& f, int line, const std::string& message) const {
    return base::Error("template: " + f.copy->tree->name + ":" + std::to_string(line) + ": " +
                       message);
  }

  void Set(const Frame& f, int slot, const Value& v) {
    if (slot >= 0) vars_[f.base + static_cast<std::size_t>(slot)] = v;
  }

  base::Error Run(const Frame& f, const std::vector<CNode>& nodes, const Value& dot) {
    for (const CNode& cn : nodes) {
      const Node& n = *cn.node;
      switch (cn.kind) {
        case Node::Kind::kText:
          out_.append(cn.text);
          break;
        case Node::Kind::kAction: {
          Value v;
          if (auto err = Eval(f, n.line, n.expr, dot, v)) return err;
          if (n.value_var >= 0) {
            Set(f, n.value_var, v);
          } else {
            WriteValue(out_, cn.chain, v, scratch_);
          }
          break;
        }
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
          Value v;
          if (auto err = Eval(f, n.line, n.expr, dot, v)) return err;
          Set(f, n.value_var, v);
          base::Error err;
          if (Truth(v)) {
            err = Run(f, cn.body, cn.kind == Node::Kind::kWith ? v : dot);
          } else {
            err = Run(f, cn.otherwise, dot);
          }
          if (err) return err;
          break;
        }
        case Node::Kind::kRange:
          if (auto err = Range(f, cn, dot)) return err;
          break;
        case Node::Kind::kCall: {
          Value arg;
          if (n.has_expr) {
            if (auto err = Eval(f, n.line, n.expr, dot, arg)) return err;
          }
          if (auto err = Call(cn.callee, arg)) return err;
          break;
        }
      }
    }
    return {};
  }

  struct MapRange {
    Executor* self;
    const Frame* f;
    const CNode* cn;
    base::Error err;
  };

  base::Error Range(const Frame& f, const CNode& cn, const Value& dot) {
    const Node& n = *cn.node;
    Value v;
    if (auto err = Eval(f, n.line, n.expr, dot, v)) return err;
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
          if (auto err = Run(f, cn.body, element)) return err;
        }
        return {};
      }
      case Value::Kind::kMap: {
        if (v.map_type().size(v.object()) == 0) return Run(f, cn.otherwise, dot);
        MapRange r{this, &f, &cn, {}};
        v.map_type().each(v.object(), &r, [](void* ctx, std::string_view key, const Value& value) {
          auto& mr = *static_cast<MapRange*>(ctx);
          mr.self->Set(*mr.f, mr.cn->node->key_var, Value(key));
          mr.self->Set(*mr.f, mr.cn->node->value_var, value);
          mr.err = mr.self->Run(*mr.f, mr.cn->body, value);
          return !mr.err;
        });
        return r.err;
      }
      default:
        return Fail(f, n.line, "range can't iterate over " + std::string(KindName(v)));
    }
  }

  base::Error Eval(const Frame& f, int line, const Expr& e, const Value& dot, Value& out) {
    switch (e.kind) {
      case Expr::Kind::kDot:
        out = dot;
        break;
      case Expr::Kind::kVar:
        out = vars_[f.base + static_cast<std::size_t>(e.var)];
        break;
      case Expr::Kind::kText:
        out = Value(std::string_view(e.text));
        break;
      case Expr::Kind::kInt:
        out = Value(e.number);
        break;
      case Expr::Kind::kBool:
        out = Value(e.number != 0);
        break;
      case Expr::Kind::kCall:
        if (auto err = Apply(f, line, e, dot, out)) return err;
        break;
    }
    for (const std::string& name : e.fields) {
      Value next;
      const std::string message = Field(out, name, next);
      if (!message.empty()) return Fail(f, line, message);
      out = next;
    }
    return {};
  }

  base::Error Apply(const Frame& f, int line, const Expr& e, const Value& dot, Value& out) {
    const auto fail = [&](const std::string& message) { return Fail(f, line, message); };
    Value a;
    if (auto err = Eval(f, line, e.args[0], dot, a)) return err;
    switch (e.func) {
      case Func::kLen:
        if (IsText(a)) {
          out = Value(a.text().size());
        } else if (a.kind() == Value::Kind::kList) {
          out = Value(a.list_type().size(a.object()));
        } else if (a.kind() == Value::Kind::kMap) {
          out = Value(a.map_type().size(a.object()));
        } else {
          return fail("len of " + std::string(KindName(a)));
        }
        return {};
      case Func::kNot:
        out = Value(!Truth(a));
        return {};
      case Func::kAnd:
      case Func::kOr:
        // The first argument that decides, as is; the rest are not evaluated.
        for (std::size_t i = 1; i < e.args.size() && Truth(a) == (e.func == Func::kAnd); ++i) {
          if (auto err = Eval(f, line, e.args[i], dot, a)) return err;
        }
        out = a;
        return {};
      case Func::kEq:
      case Func::kNe: {
        bool any = false;
        for (std::size_t i = 1; i < e.args.size() && !any; ++i) {
          Value b;
          if (auto err = Eval(f, line, e.args[i], dot, b)) return err;
          const std::string message = Equal(a, b, any);
          if (!message.empty()) return fail(message);
        }
        out = Value(e.func == Func::kEq ? any : !any);
        return {};
      }
      case Func::kLt:
      case Func::kLe:
      case Func::kGt:
      case Func::kGe: {
        Value b;
        if (auto err = Eval(f, line, e.args[1], dot, b)) return err;
        int sign = 0;
        const std::string message = Order(a, b, sign);
        if (!message.empty()) return fail(message);
        const bool r = e.func == Func::kLt   ? sign < 0
                       : e.func == Func::kLe ? sign <= 0
                       : e.func == Func::kGt ? sign > 0
                                             : sign >= 0;
        out = Value(r);
        return {};
      }
      case Func::kIndex:
        for (std::size_t i = 1; i < e.args.size(); ++i) {
          Value key;
          if (auto err = Eval(f, line, e.args[i], dot, key)) return err;
          Value next;
          if (a.kind() == Value::Kind::kList) {
            if (key.kind() != Value::Kind::kInt)
              return fail("cannot index a list with " + std::string(KindName(key)));
            const std::size_t size = a.list_type().size(a.object());
            if (key.integer() < 0 || static_cast<std::uint64_t>(key.integer()) >= size) {
              return fail("index out of range: " + std::to_string(key.integer()));
            }
            next = a.list_type().at(a.object(), static_cast<std::size_t>(key.integer()));
          } else if (a.kind() == Value::Kind::kMap) {
            if (key.kind() != Value::Kind::kText)
              return fail("cannot index a map with " + std::string(KindName(key)));
            if (!a.map_type().find(a.object(), key.text(), &next)) {
              return fail("map has no entry for key " + Quote(key.text()));
            }
          } else {
            return fail("cannot index " + std::string(KindName(a)));
          }
          a = next;
        }
        out = a;
        return {};
    }
    return {};
  }

  const Program& p_;
  std::string& out_;
  std::vector<Value> vars_;  // the variables of every active call, $ first in each
  std::string scratch_;
  int depth_ = 0;
};

}  // namespace

base::Error Execute(const Program& program, int entry, std::string& out, const Value& data) {
  return Executor(program, out).Call(entry, data);
}

}  // namespace tmpl::detail
