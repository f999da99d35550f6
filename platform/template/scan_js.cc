// The JavaScript part of the scanner, in <script> and on...= attributes:
// strings, template literals and their ${...}, regular expressions and
// whether a '/' starts one, comments, including the "-->" and "#!" that
// count only at the start of a line or of the source; and the backslash
// escapes that CSS and JSON strings end alike.
#include <algorithm>

#include "platform/template/chars.h"
#include "platform/template/scanner.h"

namespace tmpl::detail {
namespace {

// Keywords after which a '/' starts a regular expression, not a division.
// "await" and "yield" are not among them: they are also plain names outside
// async functions and generators, so a '/' after them is left undecided.
constexpr std::string_view kRegexpKeywords[] = {
    "break", "case",       "continue", "delete", "do",    "else", "export", "finally",
    "in",    "instanceof", "new",      "return", "throw", "try",  "typeof", "void",
};

bool IsJsIdentChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsRegexpKeyword(std::string_view word) {
  return std::find(std::begin(kRegexpKeywords), std::end(kRegexpKeywords), word) !=
         std::end(kRegexpKeywords);
}

// The length of the JavaScript line terminator at d[k] (LF, CR, U+2028,
// U+2029), or 0.
std::size_t JsLineTerminator(std::string_view d, std::size_t k) {
  if (d[k] == '\n' || d[k] == '\r') return 1;
  if (d.substr(k, 2) == "\xE2\x80" && k + 2 < d.size() &&
      (d[k + 2] == '\xA8' || d[k + 2] == '\xA9'))
    return 3;
  return 0;
}

// The length of the JavaScript white space at d[k] other than a line
// terminator (blanks, tab, VT, FF, NBSP, BOM and the Unicode space
// separators), or 0.
std::size_t JsSpace(std::string_view d, std::size_t k) {
  const char ch = d[k];
  if (ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f') return 1;
  const std::string_view rest = d.substr(k);
  if (rest.starts_with("\xC2\xA0")) return 2;  // U+00A0
  if (rest.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(rest[1]), b2 = static_cast<unsigned char>(rest[2]);
  switch (static_cast<unsigned char>(rest[0])) {
    case 0xEF:
      return b1 == 0xBB && b2 == 0xBF ? 3 : 0;  // U+FEFF
    case 0xE1:
      return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
    case 0xE2:
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3;  // U+2000..U+200A, U+202F
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;                 // U+205F
    case 0xE3:
      return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
    default:
      return 0;
  }
}

// Where a backslash escape that starts at d[k] ends. The HTML parser turns
// CR LF into one LF before a script or style sees it, so "\" CR LF is one
// line continuation.
std::size_t EscapeEnd(std::string_view d, std::size_t k) {
  if (k + 2 < d.size() && d[k + 1] == '\r' && d[k + 2] == '\n') return k + 3;
  return k + 2;
}

}  // namespace

// The start of `d` after an escape that the text before it left open.
std::size_t Scanner::AfterPendingEscape(std::string_view d) {
  if (!c_.escape_pending || d.empty()) return 0;
  c_.escape_pending = false;
  return d.size() > 1 && d[0] == '\r' && d[1] == '\n' ? 2 : 1;
}

// Past the backslash escape at d[k]; notes when d ends before its end.
std::size_t Scanner::SkipEscape(std::string_view d, std::size_t k) {
  const std::size_t end = EscapeEnd(d, k);
  if (end > d.size()) c_.escape_pending = true;
  return end;
}

void Scanner::Js(std::string_view d) {
  std::size_t k = AfterPendingEscape(d);
  while (k < d.size() && r_.error.empty()) {
    const char ch = d[k];
    const char next = k + 1 < d.size() ? d[k + 1] : '\0';
    switch (c_.state) {
      case State::kJs:
        k = JsToken(d, k);
        continue;
      case State::kJsDqStr:
      case State::kJsSqStr: {
        const char quote = c_.state == State::kJsDqStr ? '"' : '\'';
        if (ch == '\\') {
          k = SkipEscape(d, k);
        } else if (ch == quote) {
          c_.state = State::kJs;
          c_.js = JsCtx::kDivOp;
          ++k;
        } else if (ch == '\n' || ch == '\r') {
          c_.state = State::kJs;  // an unterminated string ends at the line
          c_.js = JsCtx::kRegexp;
          c_.js_line = JsLine::kLineStart;
          ++k;
        } else {
          ++k;
        }
        continue;
      }
      case State::kJsTmpl:
        if (ch == '\\') {
          k = SkipEscape(d, k);
        } else if (ch == '`') {
          c_.state = State::kJs;
          c_.js = JsCtx::kDivOp;
          ++k;
        } else if (ch == '$' && next == '{') {
          c_.state = State::kJs;
          c_.js = JsCtx::kRegexp;
          c_.in_subst = true;
          c_.braces = 0;
          k += 2;
        } else {
          ++k;
        }
        continue;
      case State::kJsRegexp:
        if (ch == '\\') {
          k = SkipEscape(d, k);
        } else if (ch == '[') {
          c_.regexp_class = true;
          ++k;
        } else if (ch == ']') {
          c_.regexp_class = false;
          ++k;
        } else if (ch == '/' && !c_.regexp_class) {
          c_.state = State::kJs;
          c_.js = JsCtx::kDivOp;
          ++k;
        } else if (ch == '\n' || ch == '\r') {
          c_.state = State::kJs;
          c_.js = JsCtx::kRegexp;
          c_.js_line = JsLine::kLineStart;
          c_.regexp_class = false;
          ++k;
        } else {
          ++k;
        }
        continue;
      case State::kJsLineCmt:
        if (const std::size_t n = JsLineTerminator(d, k); n > 0) {
          c_.state = State::kJs;
          c_.js_line = JsLine::kLineStart;
          k += n;
        } else {
          ++k;
        }
        continue;
      case State::kJsBlockCmt:
        // A comment keeps the line start it follows ("/* */ -->" is still a
        // comment to the end of the line); one with a line break makes one.
        if (c_.js_line == JsLine::kSourceStart) c_.js_line = JsLine::kLineStart;
        if (ch == '*' && next == '/') {
          c_.state = State::kJs;
          k += 2;
        } else if (const std::size_t n = JsLineTerminator(d, k); n > 0) {
          c_.js_line = JsLine::kLineStart;
          k += n;
        } else {
          ++k;
        }
        continue;
      default:
        return;
    }
  }
}

// One token of JavaScript at d[k]; returns where the next one starts.
std::size_t Scanner::JsToken(std::string_view d, std::size_t k) {
  const char ch = d[k];
  const char next = k + 1 < d.size() ? d[k + 1] : '\0';
  if (const std::size_t n = JsLineTerminator(d, k); n > 0) {
    c_.js_line = JsLine::kLineStart;
    return k + n;
  }
  if (const std::size_t n = JsSpace(d, k); n > 0) {
    if (c_.js_line == JsLine::kSourceStart) c_.js_line = JsLine::kLineStart;
    return k + n;
  }
  // A comment keeps the line start (see kJsBlockCmt).
  if (c_.js_line != JsLine::kMid && !(ch == '/' && next == '*')) {
    // "-->" after nothing but blanks and comments on its line, and "#!" at
    // the very start, are comments to the end of the line in a classic
    // script; a module knows only the second.
    const bool close = ch == '-' && !c_.module;
    const bool hashbang =
        ch == '#' && (c_.js_line == JsLine::kSourceStart || c_.js_line == JsLine::kUnknown);
    if ((close && d.substr(k, 3) == "-->") || (hashbang && next == '!')) {
      if (c_.js_line == JsLine::kUnknown) {
        FailIn(k,
               "a comment that counts only at the start of a line of JavaScript, after "
               "branches of which only some end a line");
        return k;
      }
      c_.state = State::kJsLineCmt;
      return k + (close ? 3 : 2);
    }
    if (open_piece_ && ((close && std::string_view("--").starts_with(d.substr(k))) ||
                        (hashbang && k + 1 == d.size()))) {
      FailIn(k, close ? "\"-->\" at the start of a line of JavaScript is split by an action"
                      : "\"#!\" at the start of JavaScript is split by an action");
      return k;
    }
    c_.js_line = JsLine::kMid;
  }
  switch (ch) {
    case '"':
      c_.state = State::kJsDqStr;
      return k + 1;
    case '\'':
      c_.state = State::kJsSqStr;
      return k + 1;
    case '`':
      if (c_.in_subst) {
        FailIn(k, "a template literal inside ${...} of another is not supported");
        return k;
      }
      c_.state = State::kJsTmpl;
      return k + 1;
    case '/':
      if (next == '/') {
        c_.state = State::kJsLineCmt;
        return k + 2;
      }
      if (next == '*') {
        c_.state = State::kJsBlockCmt;
        return k + 2;
      }
      if (c_.js == JsCtx::kRegexp) {
        c_.state = State::kJsRegexp;
        c_.regexp_class = false;
      } else if (c_.js == JsCtx::kDivOp) {
        c_.js = JsCtx::kRegexp;
      } else {
        FailIn(k, "'/' could start a division or a regular expression");
      }
      return k + 1;
    case '{':
      if (c_.in_subst) {
        // The count must not wrap around, or a later '}' would seem to end the ${...}.
        if (c_.braces == UINT8_MAX) {
          FailIn(k, "braces inside ${...} are nested too deeply");
          return k;
        }
        ++c_.braces;
      }
      c_.js = JsCtx::kRegexp;
      return k + 1;
    case '}':
      if (c_.in_subst) {
        if (c_.braces == 0) {
          c_.state = State::kJsTmpl;
          c_.in_subst = false;
          return k + 1;
        }
        --c_.braces;
      }
      // The end of a block ("{} /re/") or of an object literal ("x = {} / 2").
      c_.js = JsCtx::kUnknown;
      return k + 1;
    case ')':
    case ']':
      c_.js = JsCtx::kDivOp;
      return k + 1;
    case '+':
    case '-':
      // "x++ / y" divides: after an increment or decrement an operand has
      // ended, while after a lone + or - one is still to come.
      if (next == ch) {
        c_.js = JsCtx::kDivOp;
        return k + 2;
      }
      c_.js = JsCtx::kRegexp;
      return k + 1;
    case '.':
      if (IsAsciiDigit(next)) break;  // a number: ".5"
      c_.js = JsCtx::kName;
      return k + 1;
    case '?':
      if (next == '.' && !(k + 2 < d.size() && IsAsciiDigit(d[k + 2]))) {
        c_.js = JsCtx::kName;  // "a?.b", but "a?.5:1" is a conditional
        return k + 2;
      }
      c_.js = JsCtx::kRegexp;
      return k + 1;
    case '#':
      c_.js = JsCtx::kName;  // a private name: "this.#yield"
      return k + 1;
    default:
      break;
  }
  if (IsJsIdentChar(ch) || ch == '.') {
    std::size_t e = k + 1;
    while (e < d.size() && IsJsIdentChar(d[e]) && JsSpace(d, e) == 0 && JsLineTerminator(d, e) == 0)
      ++e;
    const std::string_view word = d.substr(k, e - k);
    if (c_.js == JsCtx::kName || IsAsciiDigit(ch) || ch == '.') {
      c_.js = JsCtx::kDivOp;  // a property name or a number
    } else if (word == "await" || word == "yield") {
      c_.js = JsCtx::kUnknown;
    } else {
      c_.js = IsRegexpKeyword(word) ? JsCtx::kRegexp : JsCtx::kDivOp;
    }
    return e;
  }
  c_.js = JsCtx::kRegexp;
  return k + 1;
}

}  // namespace tmpl::detail
