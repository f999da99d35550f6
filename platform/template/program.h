// A template set after escaping analysis: for every template and every
// context it is entered in, a copy whose text is final and whose actions know
// their escapers. Internal to the template module.
#ifndef PLATFORM_TEMPLATE_PROGRAM_H_
#define PLATFORM_TEMPLATE_PROGRAM_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/template/context.h"
#include "platform/template/parse.h"
#include "platform/template/value.h"

namespace tmpl::detail {

// One node of an escaped copy.
struct CNode {
  Node::Kind kind = Node::Kind::kText;
  const Node* node = nullptr;  // the parsed node: expression, line, variables
  const Expr* expr = nullptr;  // &node->expr, and what follows, copied for the render loop
  int line = 0;
  int value_var = -1;
  std::string text;  // written before the node runs; all that a kText node does
  Chain chain;       // kAction: how the value is escaped
  int callee = -1;   // kCall: index of the escaped copy called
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
};

// Everything a set needs to render.
struct Program {
  std::vector<std::unique_ptr<Tree>> trees;
  std::vector<std::unique_ptr<Compiled>> copies;
  std::map<std::string, int, std::less<>> entries;  // name to its copy for element text
};

// Escapes every tree of `program` for element text, filling copies and entries.
base::Error Compile(Program& program);

// Writes `v` through `chain` onto `out`; `scratch` is working space.
void WriteValue(std::string& out, Chain chain, Value v, std::string& scratch);

// The name of v's kind in messages: "int", "list", or the record type's name.
std::string_view KindName(const Value& v);

// Renders copy `entry` of `program` with `data`, appending to `out`.
base::Error Execute(const Program& program, int entry, std::string& out, const Value& data);

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_PROGRAM_H_
