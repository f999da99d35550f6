// A template set after escaping analysis: for every template and every
// context it is entered in, a copy whose text is final and whose actions know
// their escapers. Internal to the template module.
#ifndef PLATFORM_TEMPLATE_PROGRAM_H_
#define PLATFORM_TEMPLATE_PROGRAM_H_

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/template/context.h"
#include "platform/template/escaping.h"
#include "platform/template/parse.h"
#include "platform/template/value.h"

namespace tmpl::detail {

// What an action does with the commonest kinds of value, decided from its
// chain when the set is built, so that rendering them takes no dispatch on
// escapers; every other value goes through WriteValue.
struct WritePlan {
  enum class Text : std::uint8_t { kGeneral, kHtml, kUrl };
  Text text = Text::kGeneral;                 // kText values: HTML-escaped, or percent-encoded
  bool url_start = false;                     // kUrl: the scheme is checked first
  AttrQuoting url_attr = AttrQuoting::kNone;  // kUrl: the attribute around the URL
  unsigned url_keep = 0;                      // kUrl: what PercentEncode keeps
  bool html_as_is = false;                    // kHTML values are written as they are
  bool ints_as_is = false;                    // kInt values are written as their digits
  bool times_as_is = false;                   // kTime values are written as RFC 3339
};

// Writes `v` through `chain` onto `out`; `scratch` is working space.
void WriteValue(std::string& out, Chain chain, Value v, std::string& scratch);

// The plan of an action escaped by `chain`.
WritePlan PlanWrite(const Chain& chain);

// Writes `v` exactly as WriteValue(out, chain, v, scratch) does, given
// plan == PlanWrite(chain).
inline void WritePlanned(std::string& out, const WritePlan& plan, const Chain& chain,
                         const Value& v, std::string& scratch) {
  // Text first: it is most of what pages write.
  if (v.kind() == Value::Kind::kText) {
    if (plan.text == WritePlan::Text::kHtml) {
      EscapeHTML(out, v.text());
      return;
    }
    if (plan.text == WritePlan::Text::kUrl) {
      if (plan.url_start && !IsSafeUrl(v.text())) {
        out.append(kUnsafeUrl);
      } else {
        PercentEncode(out, v.text(), plan.url_keep, plan.url_attr);
      }
      return;
    }
    WriteValue(out, chain, v, scratch);
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kHTML:
      if (plan.html_as_is) {
        out.append(v.text());
        return;
      }
      break;
    case Value::Kind::kInt:
      if (plan.ints_as_is) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.integer());
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
        return;
      }
      break;
    case Value::Kind::kTime:
      if (plan.times_as_is) {
        char buf[kRFC3339Max];
        out.append(buf, FormatRFC3339(buf, v.time()));
        return;
      }
      break;
    default:
      break;
  }
  WriteValue(out, chain, v, scratch);
}

// One node of an escaped copy.
struct CNode {
  Node::Kind kind = Node::Kind::kText;
  const Node* node = nullptr;  // the parsed node: expression, line, variables
  const Expr* expr = nullptr;  // &node->expr, and what follows, copied for the render loop
  int line = 0;
  int value_var = -1;
  std::string text;                  // written before the node runs; all that a kText node does
  Chain chain;                       // kAction: how the value is escaped
  WritePlan plan;                    // kAction: PlanWrite(chain)
  const FieldName* field = nullptr;  // kAction that writes one field of dot: that field
  const Expr* comparison = nullptr;  // kIf that only compares two operands: its pipeline
  int callee = -1;                   // kCall: index of the escaped copy called
  std::vector<CNode> body;
  std::vector<CNode> otherwise;
};

// One template escaped for one entry context.
struct Compiled {
  const Tree* tree = nullptr;
  Context entry;
  Context exit;
  bool in_progress = false;  // being escaped; a call now is a recursion
  bool assumed = false;      // a recursive call assumed exit == entry
  std::vector<CNode> body;
  std::vector<int> callees;  // the copies its body calls
  base::Error error;         // why it, or a copy it calls, cannot be escaped; then never run
};

// A template as the set's user names it: its copy for element text, or why
// it cannot be rendered.
struct Entry {
  int copy = -1;
  base::Error error;  // "file:line: message" when it cannot be escaped
};

// Everything a set needs to render.
struct Program {
  std::vector<std::unique_ptr<Tree>> trees;
  std::vector<std::unique_ptr<Compiled>> copies;
  std::map<std::string, Entry, std::less<>> entries;  // every template, by name
};

// Escapes every tree of `program` for element text, filling copies and
// entries. A template that cannot be escaped, and every template that
// reaches it, gets the error in its entry; the others are escaped all the
// same. Returns the error of the first failing template in name order.
base::Error Compile(Program& program);

// The error of a template that cannot be escaped, as rendering reports it.
base::Error Unescapable(std::string_view name, const base::Error& cause);

// The name of v's kind in messages: "int", "list", or the record type's name.
std::string_view KindName(const Value& v);

// Renders copy `entry` of `program` with `data`, appending to `out`.
base::Error Execute(const Program& program, int entry, std::string& out, const Value& data);

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_PROGRAM_H_
