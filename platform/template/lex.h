// The lexer of template files: a file split into stretches of text and
// actions, each action into its tokens. Internal to the template module.
#ifndef PLATFORM_TEMPLATE_LEX_H_
#define PLATFORM_TEMPLATE_LEX_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tmpl::detail {

// True for the white space between the tokens of an action.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The number of line feeds in s.
inline int CountLines(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// One token of an action.
struct Token {
  enum class Kind : std::uint8_t {
    kIdent,
    kField,
    kVar,
    kString,
    kNumber,
    kDot,
    kLParen,
    kRParen,
    kPipe,
    kDeclare,
    kComma
  };
  Kind kind = Kind::kIdent;
  std::string text;         // identifier, field or variable name (with $), string contents
  std::int64_t number = 0;  // kNumber
  bool adjacent = false;    // no space between this token and the one before
};

// One stretch of template text, or one action with its tokens.
struct Item {
  bool action = false;
  int line = 0;
  std::string text;
  std::vector<Token> tokens;
};

// Splits file `src` into text and actions, applying {{- and -}} trimming and
// dropping comments; errors name the file `file`: "file:line: message".
base::Error Lex(std::string_view file, std::string_view src, std::vector<Item>& items);

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_LEX_H_
