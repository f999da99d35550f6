// The parse trees of template files. Internal to the template module.
#ifndef PLATFORM_TEMPLATE_PARSE_H_
#define PLATFORM_TEMPLATE_PARSE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/template/value.h"

namespace tmpl::detail {

// The functions an action may call.
enum class Func : std::uint8_t {
  kLen,
  kNot,
  kAnd,
  kOr,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kIndex,
  kExcerpt,
};

// A field or key name read in an action.
struct FieldName {
  std::string name;

  // Where this name was last found in a record type's field table. Rendering
  // threads share it: it is one atomic pointer, and a stale or foreign entry
  // is recognised (it lies outside the table at hand) and simply looked up
  // again, so any value it holds is safe to use.
  mutable std::atomic<const Field*> memo{nullptr};

  explicit FieldName(std::string n) : name(std::move(n)) {}
  FieldName(const FieldName& o) : name(o.name), memo(o.memo.load(std::memory_order_relaxed)) {}
  FieldName& operator=(const FieldName& o) {
    name = o.name;
    memo.store(o.memo.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
};

// One operand, call or pipeline inside an action.
struct Expr {
  enum class Kind : std::uint8_t { kDot, kVar, kText, kInt, kBool, kCall };
  Kind kind = Kind::kDot;
  Func func = Func::kLen;         // kCall
  int var = 0;                    // kVar: the frame slot; 0 is $
  std::int64_t number = 0;        // kInt; kBool: 0 or 1
  std::string text;               // kText: the literal; kVar: the name, for messages
  std::vector<Expr> args;         // kCall
  std::vector<FieldName> fields;  // read from the base value, left to right

  // How rendering reaches the value, set when the set is built: kind itself
  // when no field follows it, kDotField for one field of dot, else kChain.
  enum class Shape : std::uint8_t { kDot, kVar, kText, kInt, kBool, kCall, kDotField, kChain };
  Shape shape = Shape::kChain;
};

// One piece of a template body.
struct Node {
  enum class Kind : std::uint8_t { kText, kAction, kIf, kRange, kWith, kCall };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;        // kText: the text; kCall: the name of the template called
  Expr expr;               // kAction, kIf, kRange, kWith: the pipeline; kCall: the argument
  bool has_expr = false;   // kCall: an argument was given
  int key_var = -1;        // kRange: slot of the index or key variable
  int value_var = -1;      // slot of the variable the pipeline's value is declared into
  std::vector<Node> body;  // kIf, kRange, kWith
  std::vector<Node> otherwise;
};

// One named template as parsed.
struct Tree {
  std::string name;
  std::string file;  // the file it was defined in, for messages
  int line = 1;      // the line where its definition starts
  int end_line = 1;  // the line where its definition ends
  int slots = 1;     // variable slots a call needs, $ included
  std::vector<Node> body;

  // True when the body is nothing but white space (comments are already gone).
  bool Empty() const;
};

// Parses one file: a template named `name` holding the file's top-level text,
// plus every template it defines. Two non-empty definitions of one name are an
// error. Errors, and the trees' `file`, name it `file`: "file:line: message".
base::Result<std::vector<std::unique_ptr<Tree>>> ParseFile(std::string_view name,
                                                           std::string_view text,
                                                           std::string_view file);

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_PARSE_H_
