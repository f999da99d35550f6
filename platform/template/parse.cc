// The parser of template files: builds the trees of a file's templates
// from the lexer's items, checking keywords, function arities and variables.
#include "platform/template/parse.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/template/lex.h"

namespace tmpl::detail {
namespace {

struct FuncInfo {
  std::string_view name;
  Func func;
  std::size_t min_args;
  std::size_t max_args;
};

constexpr std::size_t kMany = static_cast<std::size_t>(-1);
constexpr FuncInfo kFuncs[] = {
    {"len", Func::kLen, 1, 1},         {"not", Func::kNot, 1, 1},
    {"and", Func::kAnd, 1, kMany},     {"or", Func::kOr, 1, kMany},
    {"eq", Func::kEq, 2, kMany},       {"ne", Func::kNe, 2, 2},
    {"lt", Func::kLt, 2, 2},           {"le", Func::kLe, 2, 2},
    {"gt", Func::kGt, 2, 2},           {"ge", Func::kGe, 2, 2},
    {"index", Func::kIndex, 1, kMany}, {"excerpt", Func::kExcerpt, 2, 2},
};

const FuncInfo* FindFunc(std::string_view name) {
  for (const FuncInfo& f : kFuncs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool IsKeyword(std::string_view w) {
  return w == "if" || w == "else" || w == "end" || w == "range" || w == "with" || w == "define" ||
         w == "template" || w == "block";
}

// Builds the trees of one file from its items.
class Parser {
 public:
  Parser(std::string_view name, std::string_view file, std::vector<Item> items)
      : name_(name), file_(file), items_(std::move(items)) {}

  base::Result<std::vector<std::unique_ptr<Tree>>> Run(std::string_view source) {
    auto root = std::make_unique<Tree>();
    root->name = name_;
    root->file = file_;
    root->end_line = 1 + CountLines(source);
    tree_ = root.get();
    Stop stop;
    if (auto err = List(root->body, true, stop)) return {{}, err};
    if (stop.kind != Stop::kEof) return {{}, Unexpected(stop)};
    if (auto err = Add(std::move(root))) return {{}, err};
    return {std::move(trees_), {}};
  }

 private:
  struct Stop {
    enum Kind { kEof, kEnd, kElse } kind = kEof;
    const Item* item = nullptr;
  };

  base::Error Fail(int line, std::string_view message) const {
    return base::Error(file_ + ":" + std::to_string(line) + ": " + std::string(message));
  }

  base::Error Unexpected(const Stop& stop) const {
    return Fail(stop.item->line,
                stop.kind == Stop::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
  }

  // Adds a finished tree; a second non-empty definition of one name is an error.
  base::Error Add(std::unique_ptr<Tree> tree) {
    for (auto& old : trees_) {
      if (old->name != tree->name) continue;
      if (old->Empty()) {
        old = std::move(tree);
      } else if (!tree->Empty()) {
        const int line = tree->name == file_ ? old->line : tree->line;
        return Fail(line, "template \"" + tree->name + "\" is defined twice in this file");
      }
      return {};
    }
    trees_.push_back(std::move(tree));
    return {};
  }

  // Parses nodes into `out` until {{end}}, {{else}} or the end of the file.
  base::Error List(std::vector<Node>& out, bool top, Stop& stop) {
    while (pos_ < items_.size()) {
      const Item& item = items_[pos_++];
      if (!item.action) {
        Node n;
        n.kind = Node::Kind::kText;
        n.line = item.line;
        n.text = item.text;
        out.push_back(std::move(n));
        continue;
      }
      const auto& t = item.tokens;
      const std::string_view word = !t.empty() && t[0].kind == Token::Kind::kIdent
                                        ? std::string_view(t[0].text)
                                        : std::string_view();
      if (word == "end" || word == "else") {
        if (word == "end" && t.size() > 1)
          return Fail(item.line, "unexpected tokens after {{end}}");
        stop = {word == "end" ? Stop::kEnd : Stop::kElse, &item};
        return {};
      }
      if (word == "define") {
        if (!top) return Fail(item.line, "unexpected {{define}} inside a block");
        if (auto err = Define(item)) return err;
        continue;
      }
      Node n;
      if (auto err = Statement(item, t, 0, n)) return err;
      out.push_back(std::move(n));
    }
    stop = {Stop::kEof, nullptr};
    return {};
  }

  // One action other than define, end and else, from token `from`.
  base::Error Statement(const Item& item, const std::vector<Token>& t, std::size_t from, Node& n) {
    n.line = item.line;
    const std::string_view word = t.size() > from && t[from].kind == Token::Kind::kIdent
                                      ? std::string_view(t[from].text)
                                      : std::string_view();
    if (word == "if") return Control(item, t, from + 1, Node::Kind::kIf, n);
    if (word == "range") return Control(item, t, from + 1, Node::Kind::kRange, n);
    if (word == "with") return Control(item, t, from + 1, Node::Kind::kWith, n);
    if (word == "template") return Call(item, t, from + 1, n);
    if (word == "block") return Block(item, t, from + 1, n);
    n.kind = Node::Kind::kAction;
    std::size_t i = from;
    if (t.size() > i + 1 && t[i].kind == Token::Kind::kVar &&
        t[i + 1].kind == Token::Kind::kDeclare) {
      if (t[i].text == "$") return Fail(item.line, "cannot declare $");
      i += 2;
      if (auto err = WholePipeline(item, t, i, n.expr)) return err;
      n.value_var = Declare(t[from].text);
      return {};
    }
    return WholePipeline(item, t, i, n.expr);
  }

  base::Error Define(const Item& item) {
    const auto& t = item.tokens;
    if (t.size() != 2 || t[1].kind != Token::Kind::kString) {
      return Fail(item.line, "{{define}} takes one quoted name");
    }
    return NamedTemplate(item, t[1].text, "{{define}} has no {{end}}");
  }

  // Parses the body of a template that {{define}} or {{block}} names, up to
  // its {{end}}, with variables of its own, and adds it to the set.
  base::Error NamedTemplate(const Item& item, const std::string& name, const char* unclosed) {
    auto tree = std::make_unique<Tree>();
    tree->name = name;
    tree->file = file_;
    tree->line = item.line;
    Tree* outer = tree_;
    auto outer_vars = std::move(vars_);
    vars_.clear();
    tree_ = tree.get();
    Stop stop;
    base::Error err = List(tree->body, false, stop);
    tree_ = outer;
    vars_ = std::move(outer_vars);
    if (err) return err;
    if (stop.kind == Stop::kEof) return Fail(item.line, unclosed);
    if (stop.kind == Stop::kElse) return Unexpected(stop);
    tree->end_line = stop.item->line;
    return Add(std::move(tree));
  }

  base::Error Block(const Item& item, const std::vector<Token>& t, std::size_t i, Node& n) {
    if (t.size() <= i || t[i].kind != Token::Kind::kString) {
      return Fail(item.line, "{{block}} needs a quoted name");
    }
    n.kind = Node::Kind::kCall;
    n.text = t[i].text;
    if (t.size() > i + 1) {
      std::size_t j = i + 1;
      if (auto err = WholePipeline(item, t, j, n.expr)) return err;
      n.has_expr = true;
    }
    return NamedTemplate(item, n.text, "{{block}} has no {{end}}");
  }

  base::Error Call(const Item& item, const std::vector<Token>& t, std::size_t i, Node& n) {
    if (t.size() <= i || t[i].kind != Token::Kind::kString) {
      return Fail(item.line, "{{template}} needs a quoted name");
    }
    n.kind = Node::Kind::kCall;
    n.text = t[i].text;
    if (t.size() > i + 1) {
      std::size_t j = i + 1;
      if (auto err = WholePipeline(item, t, j, n.expr)) return err;
      n.has_expr = true;
    }
    return {};
  }

  // if, range and with: the pipeline with its declarations, the body, and an
  // else part that may itself be "else if" or "else with".
  base::Error Control(const Item& item, const std::vector<Token>& t, std::size_t i, Node::Kind kind,
                      Node& n) {
    n.kind = kind;
    const std::size_t mark = vars_.size();
    const std::string_view word = kind == Node::Kind::kIf      ? "if"
                                  : kind == Node::Kind::kRange ? "range"
                                                               : "with";
    if (i >= t.size()) return Fail(item.line, "missing value for " + std::string(word));
    int key = -1;
    std::string key_name, value_name;
    using K = Token::Kind;
    if (kind == Node::Kind::kRange && t.size() > i + 3 && t[i].kind == K::kVar &&
        t[i + 1].kind == K::kComma && t[i + 2].kind == K::kVar && t[i + 3].kind == K::kDeclare) {
      key_name = t[i].text;
      value_name = t[i + 2].text;
      i += 4;
    } else if (t.size() > i + 1 && t[i].kind == K::kVar && t[i + 1].kind == K::kDeclare) {
      value_name = t[i].text;
      i += 2;
    }
    if (key_name == "$" || value_name == "$") return Fail(item.line, "cannot declare $");
    if (auto err = WholePipeline(item, t, i, n.expr)) return err;
    if (!key_name.empty()) key = Declare(key_name);
    n.key_var = key;
    if (!value_name.empty()) n.value_var = Declare(value_name);

    Stop stop;
    if (auto err = List(n.body, false, stop)) return err;
    if (stop.kind == Stop::kEof) {
      return Fail(item.line, "{{" + std::string(word) + "}} has no {{end}}");
    }
    if (stop.kind == Stop::kElse) {
      const auto& et = stop.item->tokens;
      if (et.size() > 1) {
        const bool chain =
            et[1].kind == K::kIdent && ((kind == Node::Kind::kIf && et[1].text == "if") ||
                                        (kind == Node::Kind::kWith && et[1].text == "with"));
        if (!chain) return Fail(stop.item->line, "unexpected tokens after {{else}}");
        Node inner;
        if (auto err = Statement(*stop.item, et, 1, inner)) return err;
        n.otherwise.push_back(std::move(inner));
      } else {
        Stop end;
        if (auto err = List(n.otherwise, false, end)) return err;
        if (end.kind == Stop::kEof) {
          return Fail(item.line, "{{" + std::string(word) + "}} has no {{end}}");
        }
        if (end.kind == Stop::kElse) return Unexpected(end);
      }
    }
    vars_.resize(mark);
    return {};
  }

  int Declare(const std::string& name) {
    const int slot = tree_->slots++;
    vars_.emplace_back(name, slot);
    return slot;
  }

  // A pipeline that must use every token from i on.
  base::Error WholePipeline(const Item& item, const std::vector<Token>& t, std::size_t& i,
                            Expr& out) {
    if (i >= t.size()) return Fail(item.line, "missing value for command");
    if (auto err = Pipeline(item, t, i, out)) return err;
    if (i < t.size()) return Fail(item.line, "unexpected " + Describe(t[i]) + " in action");
    return {};
  }

  static std::string Describe(const Token& t) {
    using K = Token::Kind;
    switch (t.kind) {
      case K::kRParen:
        return "\")\"";
      case K::kLParen:
        return "\"(\"";
      case K::kPipe:
        return "\"|\"";
      case K::kComma:
        return "\",\"";
      case K::kDeclare:
        return "\":=\"";
      case K::kDot:
        return "\".\"";
      case K::kField:
        return "\"." + t.text + "\"";
      case K::kNumber:
        return std::to_string(t.number);
      case K::kString:
        return "quoted string";
      default:
        return "\"" + t.text + "\"";
    }
  }

  // command ("|" command)*: each later command gets the value so far as its last argument.
  base::Error Pipeline(const Item& item, const std::vector<Token>& t, std::size_t& i, Expr& out) {
    if (auto err = Command(item, t, i, out)) return err;
    while (i < t.size() && t[i].kind == Token::Kind::kPipe) {
      ++i;
      Expr next;
      if (i >= t.size() || t[i].kind == Token::Kind::kRParen) {
        return Fail(item.line, "missing command after \"|\"");
      }
      if (auto err = Command(item, t, i, next, &out)) return err;
      out = std::move(next);
    }
    return {};
  }

  // Operands up to "|", ")" or the end; a leading function name makes it a call.
  base::Error Command(const Item& item, const std::vector<Token>& t, std::size_t& i, Expr& out,
                      Expr* piped = nullptr) {
    using K = Token::Kind;
    if (i < t.size() && t[i].kind == K::kIdent && !IsKeyword(t[i].text) && t[i].text != "true" &&
        t[i].text != "false") {
      const FuncInfo* f = FindFunc(t[i].text);
      if (f == nullptr) return Fail(item.line, "function \"" + t[i].text + "\" not defined");
      ++i;
      out.kind = Expr::Kind::kCall;
      out.func = f->func;
      while (i < t.size() && t[i].kind != K::kPipe && t[i].kind != K::kRParen) {
        Expr arg;
        if (auto err = Operand(item, t, i, arg)) return err;
        out.args.push_back(std::move(arg));
      }
      if (piped != nullptr) out.args.push_back(std::move(*piped));
      if (out.args.size() < f->min_args || out.args.size() > f->max_args) {
        return Fail(item.line, "wrong number of arguments for " + std::string(f->name) + ": got " +
                                   std::to_string(out.args.size()));
      }
      return {};
    }
    if (piped != nullptr) return Fail(item.line, "only a function can follow \"|\"");
    if (auto err = Operand(item, t, i, out)) return err;
    if (i < t.size() && t[i].kind != K::kPipe && t[i].kind != K::kRParen) {
      return Fail(item.line,
                  "unexpected " + Describe(t[i]) + " after a value that is not a function");
    }
    return {};
  }

  // One term with the fields read from it.
  base::Error Operand(const Item& item, const std::vector<Token>& t, std::size_t& i, Expr& out) {
    using K = Token::Kind;
    if (i >= t.size()) return Fail(item.line, "missing value for command");
    const Token& tok = t[i++];
    switch (tok.kind) {
      case K::kDot:
        out.kind = Expr::Kind::kDot;
        break;
      case K::kField:
        out.kind = Expr::Kind::kDot;
        out.fields.emplace_back(tok.text);
        break;
      case K::kVar: {
        out.kind = Expr::Kind::kVar;
        out.text = tok.text;
        if (tok.text == "$") {
          out.var = 0;
          break;
        }
        auto it = std::find_if(vars_.rbegin(), vars_.rend(),
                               [&](const auto& v) { return v.first == tok.text; });
        if (it == vars_.rend()) return Fail(item.line, "undefined variable \"" + tok.text + "\"");
        out.var = it->second;
        break;
      }
      case K::kString:
        out.kind = Expr::Kind::kText;
        out.text = tok.text;
        break;
      case K::kNumber:
        out.kind = Expr::Kind::kInt;
        out.number = tok.number;
        break;
      case K::kLParen: {
        if (auto err = Pipeline(item, t, i, out)) return err;
        if (i >= t.size() || t[i].kind != K::kRParen) return Fail(item.line, "unclosed left paren");
        ++i;
        break;
      }
      case K::kIdent:
        if (tok.text == "true" || tok.text == "false") {
          out.kind = Expr::Kind::kBool;
          out.number = tok.text == "true";
          break;
        }
        if (IsKeyword(tok.text))
          return Fail(item.line, "unexpected \"" + tok.text + "\" in operand");
        if (FindFunc(tok.text) != nullptr) {
          return Fail(item.line,
                      "function \"" + tok.text + "\" needs parentheses to take arguments here");
        }
        return Fail(item.line, "function \"" + tok.text + "\" not defined");
      default:
        return Fail(item.line, "unexpected " + Describe(tok) + " in operand");
    }
    while (i < t.size() && t[i].kind == K::kField && t[i].adjacent) {
      if (out.kind == Expr::Kind::kText || out.kind == Expr::Kind::kInt ||
          out.kind == Expr::Kind::kBool) {
        return Fail(item.line, "cannot read field ." + t[i].text + " of a literal");
      }
      out.fields.emplace_back(t[i++].text);
    }
    return {};
  }

  std::string name_;
  std::string file_;
  std::vector<Item> items_;
  std::size_t pos_ = 0;
  Tree* tree_ = nullptr;
  std::vector<std::pair<std::string, int>> vars_;  // in scope, innermost last
  std::vector<std::unique_ptr<Tree>> trees_;
};

}  // namespace

bool Tree::Empty() const {
  for (const Node& n : body) {
    if (n.kind != Node::Kind::kText) return false;
    for (char c : n.text) {
      if (!IsSpace(c)) return false;
    }
  }
  return true;
}

base::Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view name,
                                                           std::string_view text,
                                                           std::string_view file) {
  std::vector<Item> items;
  if (auto err = Lex(file, text, items)) return {{}, err};
  return Parser(name, file, std::move(items)).Run(text);
}

}  // namespace tmpl::detail
