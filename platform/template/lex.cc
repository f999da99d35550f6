// The lexer of template files: finds the actions between {{ and }},
// applies their trimming markers, drops comments and reads each action's
// tokens (names, fields, variables, quoted strings with their escapes,
// numbers, punctuation).
#include <charconv>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/template/chars.h"
#include "platform/template/lex.h"

namespace tmpl::detail {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsAlpha(c) || IsDigit(c); }

// Splits a file into text and actions, applying {{- and -}} trimming and
// dropping comments.
class Lexer {
 public:
  Lexer(std::string_view file, std::string_view src) : file_(file), src_(src) {}

  base::Error Run(std::vector<Item>& items) {
    bool trim_next = false;
    while (true) {
      const std::size_t open = src_.find("{{", p_);
      std::string_view text = src_.substr(p_, open == std::string_view::npos ? open : open - p_);
      int text_line = line_;
      line_ += CountLines(text);
      if (trim_next) {
        std::size_t n = 0;
        while (n < text.size() && IsSpace(text[n])) ++n;
        text_line += CountLines(text.substr(0, n));
        text.remove_prefix(n);
      }
      const bool left_trim = open != std::string_view::npos && open + 3 < src_.size() &&
                             src_[open + 2] == '-' && IsSpace(src_[open + 3]);
      if (left_trim) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) items.push_back(Item{false, text_line, std::string(text), {}});
      if (open == std::string_view::npos) return {};
      const int action_line = line_;
      p_ = open + 2;
      if (left_trim) {
        line_ += src_[open + 3] == '\n';
        p_ = open + 4;  // past "-" and the blank that makes it a trim marker
      }
      if (src_.compare(p_, 2, "/*") == 0) {
        if (auto err = Comment(action_line, trim_next)) return err;
        continue;
      }
      Item item{true, action_line, {}, {}};
      if (auto err = Action(item.tokens, action_line, trim_next)) return err;
      items.push_back(std::move(item));
    }
  }

 private:
  base::Error Fail(int line, std::string_view message) const {
    return base::Error(file_ + ":" + std::to_string(line) + ": " + std::string(message));
  }

  // After "/*": the comment, then "}}" or " -}}".
  base::Error Comment(int line, bool& trim_next) {
    const std::size_t close = src_.find("*/", p_ + 2);
    if (close == std::string_view::npos) return Fail(line, "unclosed comment");
    line_ += CountLines(src_.substr(p_, close - p_));
    std::size_t q = close + 2;
    if (src_.compare(q, 2, "}}") == 0) {
      p_ = q + 2;
      trim_next = false;
      return {};
    }
    if (q < src_.size() && IsSpace(src_[q]) && src_.compare(q + 1, 3, "-}}") == 0) {
      line_ += src_[q] == '\n';
      p_ = q + 4;
      trim_next = true;
      return {};
    }
    return Fail(line, "comment ends before closing delimiter");
  }

  base::Error Action(std::vector<Token>& tokens, int line, bool& trim_next) {
    bool adjacent = false;
    while (true) {
      if (p_ >= src_.size()) return Fail(line, "unclosed action");
      const char c = src_[p_];
      if (IsSpace(c)) {
        if (src_.compare(p_ + 1, 3, "-}}") == 0) {
          line_ += c == '\n';
          p_ += 4;
          trim_next = true;
          return {};
        }
        line_ += c == '\n';
        ++p_;
        adjacent = false;
        continue;
      }
      if (src_.compare(p_, 2, "}}") == 0) {
        p_ += 2;
        trim_next = false;
        return {};
      }
      Token t;
      t.adjacent = adjacent;
      if (auto err = Next(t, line)) return err;
      tokens.push_back(std::move(t));
      adjacent = true;
    }
  }

  base::Error Next(Token& t, int line) {
    using K = Token::Kind;
    const char c = src_[p_];
    const char next = p_ + 1 < src_.size() ? src_[p_ + 1] : '\0';
    switch (c) {
      case '(':
        t.kind = K::kLParen;
        ++p_;
        return {};
      case ')':
        t.kind = K::kRParen;
        ++p_;
        return {};
      case '|':
        t.kind = K::kPipe;
        ++p_;
        return {};
      case ',':
        t.kind = K::kComma;
        ++p_;
        return {};
      case '"':
        return Quoted(t, line);
      case '`':
        return Raw(t, line);
      default:
        break;
    }
    if (c == ':' && next == '=') {
      t.kind = K::kDeclare;
      p_ += 2;
      return {};
    }
    if (c == '.' && IsAlpha(next)) {
      t.kind = K::kField;
      t.text = Word(p_ + 1);
      return {};
    }
    if (c == '.') {
      if (IsDigit(next)) return Fail(line, "only integer numbers are supported");
      t.kind = K::kDot;
      ++p_;
      return {};
    }
    if (c == '$') {
      t.kind = K::kVar;
      // The name with its '$', as it stands in the source. (g++ 12 reports a
      // false -Wrestrict for "$" + Word(p_ + 1) in this file.)
      const std::size_t start = p_;
      Word(p_ + 1);
      t.text.assign(src_.substr(start, p_ - start));
      return {};
    }
    if (IsDigit(c) || ((c == '-' || c == '+') && IsDigit(next))) return Number(t, line);
    if (IsAlpha(c)) {
      t.kind = K::kIdent;
      t.text = Word(p_);
      return {};
    }
    return Fail(line, "unexpected \"" + std::string(1, c) + "\" in action");
  }

  // The identifier characters from `from`; leaves p_ after them.
  std::string Word(std::size_t from) {
    std::size_t end = from;
    while (end < src_.size() && IsIdentChar(src_[end])) ++end;
    p_ = end;
    return std::string(src_.substr(from, end - from));
  }

  base::Error Number(Token& t, int line) {
    std::size_t end = p_ + 1;
    while (end < src_.size() && IsIdentChar(src_[end])) ++end;
    std::string_view digits = src_.substr(p_, end - p_);
    if (digits.front() == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.number);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return Fail(line, "bad number syntax: " + std::string(src_.substr(p_, end - p_)));
    }
    t.kind = Token::Kind::kNumber;
    p_ = end;
    return {};
  }

  base::Error Raw(Token& t, int line) {
    const std::size_t close = src_.find('`', p_ + 1);
    if (close == std::string_view::npos) return Fail(line, "unterminated raw quoted string");
    t.kind = Token::Kind::kString;
    t.text = std::string(src_.substr(p_ + 1, close - p_ - 1));
    line_ += CountLines(t.text);
    p_ = close + 1;
    return {};
  }

  base::Error Quoted(Token& t, int line) {
    t.kind = Token::Kind::kString;
    std::size_t q = p_ + 1;
    while (true) {
      if (q >= src_.size() || src_[q] == '\n') return Fail(line, "unterminated quoted string");
      const char c = src_[q];
      if (c == '"') break;
      if (c != '\\') {
        t.text.push_back(c);
        ++q;
        continue;
      }
      if (q + 1 >= src_.size()) return Fail(line, "unterminated quoted string");
      const char e = src_[q + 1];
      q += 2;
      switch (e) {
        case 'n':
          t.text.push_back('\n');
          continue;
        case 't':
          t.text.push_back('\t');
          continue;
        case 'r':
          t.text.push_back('\r');
          continue;
        case 'a':
          t.text.push_back('\a');
          continue;
        case 'b':
          t.text.push_back('\b');
          continue;
        case 'f':
          t.text.push_back('\f');
          continue;
        case 'v':
          t.text.push_back('\v');
          continue;
        case '\\':
        case '"':
        case '\'':
          t.text.push_back(e);
          continue;
        default:
          break;
      }
      const int width = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (width == 0) return Fail(line, "unknown escape sequence \\" + std::string(1, e));
      std::uint32_t cp = 0;
      for (int i = 0; i < width; ++i) {
        const int d = q < src_.size() ? base::HexValue(src_[q]) : -1;
        if (d < 0) return Fail(line, "bad escape sequence in quoted string");
        cp = cp * 16 + static_cast<std::uint32_t>(d);
        ++q;
      }
      if (e == 'x') {
        t.text.push_back(static_cast<char>(cp));
      } else {
        AppendUtf8(t.text, cp);
      }
    }
    p_ = q + 1;
    return {};
  }

  std::string file_;
  std::string_view src_;
  std::size_t p_ = 0;
  int line_ = 1;
};

}  // namespace

base::Error Lex(std::string_view file, std::string_view src, std::vector<Item>& items) {
  return Lexer(file, src).Run(items);
}

}  // namespace tmpl::detail
