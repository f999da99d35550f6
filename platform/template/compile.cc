// Escaping analysis: walks every template through the HTML state machine once
// per entry context and attaches to each action the escapers for where it lands.
#include <algorithm>

#include "platform/template/program.h"

namespace tmpl::detail {
namespace {

std::string Keyword(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kIf:
      return "{{if}}";
    case Node::Kind::kRange:
      return "{{range}}";
    case Node::Kind::kWith:
      return "{{with}}";
    default:
      return "{{?}}";
  }
}

// The shape of an expression of `kind` that no field follows.
Expr::Shape ShapeOf(Expr::Kind kind) {
  switch (kind) {
    case Expr::Kind::kDot:
      return Expr::Shape::kDot;
    case Expr::Kind::kVar:
      return Expr::Shape::kVar;
    case Expr::Kind::kText:
      return Expr::Shape::kText;
    case Expr::Kind::kInt:
      return Expr::Shape::kInt;
    case Expr::Kind::kBool:
      return Expr::Shape::kBool;
    case Expr::Kind::kCall:
      return Expr::Shape::kCall;
  }
  return Expr::Shape::kChain;
}

// Sets the shape of e and of the expressions inside it.
void Shape(Expr& e) {
  for (Expr& arg : e.args) Shape(arg);
  if (e.fields.empty()) {
    e.shape = ShapeOf(e.kind);
  } else if (e.fields.size() == 1 && e.kind == Expr::Kind::kDot) {
    e.shape = Expr::Shape::kDotField;
  } else {
    e.shape = Expr::Shape::kChain;
  }
}

void Shape(std::vector<Node>& nodes) {
  for (Node& n : nodes) {
    Shape(n.expr);
    Shape(n.body);
    Shape(n.otherwise);
  }
}

// The comparison `n` tests, when n is an {{if}} that declares nothing and
// whose pipeline is one comparison of two operands; else nullptr.
const Expr* Comparison(const Node& n) {
  if (n.kind != Node::Kind::kIf || n.value_var >= 0) return nullptr;
  const Expr& e = n.expr;
  if (e.kind != Expr::Kind::kCall || !e.fields.empty() || e.args.size() != 2) return nullptr;
  switch (e.func) {
    case Func::kEq:
    case Func::kNe:
    case Func::kLt:
    case Func::kLe:
    case Func::kGt:
    case Func::kGe:
      return &e;
    default:
      return nullptr;
  }
}

class Analyzer {
 public:
  explicit Analyzer(Program& p) : p_(p) {
    for (const auto& t : p_.trees) {
      by_name_.emplace(t->name, t.get());
      Shape(t->body);
    }
  }

  // Escapes every template in name order. A failure spoils the copies it
  // reaches, and the analysis goes on with the next template.
  base::Error Run() {
    base::Error first;
    for (const auto& [name, tree] : by_name_) {
      err_ = {};
      const std::size_t known = p_.copies.size();
      Entry& entry = p_.entries[name];
      entry.error = Escape(*tree, entry.copy);
      if (entry.error) {
        SpoilCallers(known);
        if (!first) first = entry.error;
      }
    }
    return first;
  }

 private:
  // Escapes `t` for element text into copy `copy`; the error if it cannot be.
  base::Error Escape(const Tree& t, int& copy) {
    Context exit;
    copy = Copy(t, Context{}, exit);
    if (err_) return err_;
    // Foreign content left open at the end is closed by the end of the page.
    Context rest = exit;
    rest.svg = rest.math = rest.integration = 0;
    if (!(rest == Context{})) {
      return Fail(t, t.end_line, "template \"" + t.name + "\" ends inside " + Describe(exit));
    }
    return {};
  }

  // Copies from `first` on that were finished while a failing one was still
  // being escaped may call it through a recursion: they fail with it.
  void SpoilCallers(std::size_t first) {
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t i = first; i < p_.copies.size(); ++i) {
        Compiled& c = *p_.copies[i];
        for (std::size_t k = 0; k < c.callees.size() && !c.error; ++k) {
          const base::Error& callee = p_.copies[static_cast<std::size_t>(c.callees[k])]->error;
          if (callee) {
            c.error = callee;
            changed = true;
          }
        }
      }
    }
  }

  base::Error Fail(const Tree& t, int line, const std::string& message) {
    if (!err_) err_ = base::Error(t.file + ":" + std::to_string(line) + ": " + message);
    return err_;
  }

  // The copy of `t` entered at `entry`, escaping it if it is new.
  int Copy(const Tree& t, const Context& entry, Context& exit) {
    for (std::size_t i = 0; i < p_.copies.size(); ++i) {
      Compiled& c = *p_.copies[i];
      if (c.tree != &t || !(c.entry == entry)) continue;
      if (c.in_progress) {
        c.assumed = true;
        exit = entry;
      } else {
        exit = c.exit;
      }
      if (c.error && !err_) err_ = c.error;
      return static_cast<int>(i);
    }
    const int index = static_cast<int>(p_.copies.size());
    p_.copies.push_back(std::make_unique<Compiled>());
    Compiled* c = p_.copies.back().get();
    c->tree = &t;
    c->entry = entry;
    c->in_progress = true;
    std::vector<CNode> body;
    building_.push_back(index);
    exit = List(t, t.body, entry, body);
    building_.pop_back();
    c = p_.copies[static_cast<std::size_t>(index)].get();
    c->body = std::move(body);
    c->exit = exit;
    c->in_progress = false;
    if (!err_ && c->assumed && !(exit == entry)) {
      Fail(t, t.end_line,
           "recursive template \"" + t.name + "\" does not end in the context it starts in");
    }
    c->error = err_;  // a failure inside it, or in a copy it calls
    return index;
  }

  Context List(const Tree& t, const std::vector<Node>& nodes, Context c, std::vector<CNode>& out) {
    for (const Node& n : nodes) {
      if (err_) return c;
      CNode cn;
      cn.kind = n.kind;
      cn.node = &n;
      cn.expr = &n.expr;
      cn.line = n.line;
      cn.value_var = n.value_var;
      switch (n.kind) {
        case Node::Kind::kText:
          c = Text(t, n, c, cn);
          break;
        case Node::Kind::kAction:
          c = Action(t, n, c, cn);
          break;
        case Node::Kind::kIf:
        case Node::Kind::kWith:
          c = Branches(t, n, c, cn);
          break;
        case Node::Kind::kRange:
          c = Range(t, n, c, cn);
          break;
        case Node::Kind::kCall:
          c = Call(t, n, c, cn);
          break;
      }
      // Text goes in front of the node after it, so that rendering dispatches
      // once for a piece of text and the action that follows it.
      if (!out.empty() && out.back().kind == Node::Kind::kText) {
        cn.text.insert(0, out.back().text);
        out.pop_back();
      }
      out.push_back(std::move(cn));
    }
    return c;
  }

  Context Text(const Tree& t, const Node& n, const Context& c, CNode& cn) {
    TextResult r = AdvanceText(c, n.text);
    if (!r.error.empty()) {
      const int line =
          n.line +
          static_cast<int>(std::count(
              n.text.begin(), n.text.begin() + static_cast<std::ptrdiff_t>(r.error_at), '\n'));
      Fail(t, line, r.error);
      return c;
    }
    cn.text = std::move(r.out);
    return r.context;
  }

  Context Action(const Tree& t, const Node& n, const Context& c, CNode& cn) {
    if (n.value_var >= 0) return c;  // a declaration writes nothing
    const std::string err = ChainFor(c, cn.chain);
    if (!err.empty()) {
      Fail(t, n.line, err);
      return c;
    }
    cn.plan = PlanWrite(cn.chain);
    if (n.expr.shape == Expr::Shape::kDotField) cn.field = &n.expr.fields[0];
    return AfterValue(c);
  }

  Context Join2(const Tree& t, const Node& n, const Context& a, const Context& b,
                const char* what) {
    Context joined;
    if (!Join(a, b, joined)) {
      Fail(t, n.line,
           Keyword(n.kind) + " " + what + " end in different contexts: " + Describe(a) + " and " +
               Describe(b));
      return a;
    }
    return joined;
  }

  Context Branches(const Tree& t, const Node& n, const Context& c, CNode& cn) {
    cn.comparison = Comparison(n);
    const Context then = List(t, n.body, c, cn.body);
    const Context otherwise = List(t, n.otherwise, c, cn.otherwise);
    if (err_) return c;
    return Join2(t, n, then, otherwise, "branches");
  }

  // The body may run any number of times, so it must end where it can start again.
  Context Range(const Tree& t, const Node& n, const Context& c, CNode& cn) {
    Context once = List(t, n.body, c, cn.body);
    if (err_) return c;
    Context loop = Join2(t, n, c, once, "body and loop start");
    if (err_) return c;
    if (!(loop == c)) {
      cn.body.clear();
      const Context again = List(t, n.body, loop, cn.body);
      if (err_) return c;
      Context joined;
      if (!Join(loop, again, joined) || !(joined == loop)) {
        Fail(t, n.line,
             "{{range}} body ends in a different context than it starts: " + Describe(again) +
                 " and " + Describe(loop));
        return c;
      }
    }
    const Context otherwise = List(t, n.otherwise, c, cn.otherwise);
    if (err_) return c;
    return Join2(t, n, loop, otherwise, "body and else");
  }

  Context Call(const Tree& t, const Node& n, const Context& c, CNode& cn) {
    auto it = by_name_.find(n.text);
    if (it == by_name_.end()) {
      Fail(t, n.line, "no such template \"" + n.text + "\"");
      return c;
    }
    Context exit;
    cn.callee = Copy(*it->second, c, exit);
    p_.copies[static_cast<std::size_t>(building_.back())]->callees.push_back(cn.callee);
    return exit;
  }

  Program& p_;
  std::map<std::string, const Tree*, std::less<>> by_name_;
  std::vector<int> building_;  // the copies being escaped, innermost last
  base::Error err_;            // the first failure of the template being escaped
};

}  // namespace

base::Error Compile(Program& program) { return Analyzer(program).Run(); }

base::Error Unescapable(std::string_view name, const base::Error& cause) {
  std::string message = "template: \"";
  message.append(name).append("\" cannot be escaped: ").append(cause.message());
  return base::Error(std::move(message));
}

}  // namespace tmpl::detail
