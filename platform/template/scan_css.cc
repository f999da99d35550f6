// The CSS part of the scanner, in <style> and style= attributes: strings,
// comments, backslash escapes and url(), whose address the attribute
// scanner's URL steps follow.
#include <algorithm>

#include "platform/template/chars.h"
#include "platform/template/scanner.h"

namespace tmpl::detail {

void Scanner::Css(std::string_view d) {
  std::size_t k = AfterPendingEscape(d);
  while (k < d.size()) {
    const char ch = d[k];
    const char next = k + 1 < d.size() ? d[k + 1] : '\0';
    switch (c_.state) {
      case State::kCss:
        if (ch == '"') {
          c_.state = State::kCssDqStr;
        } else if (ch == '\'') {
          c_.state = State::kCssSqStr;
        } else if (ch == '/' && next == '*') {
          c_.state = State::kCssBlockCmt;
          ++k;
        } else if (ch == '/' && next == '/') {
          c_.state = State::kCssLineCmt;
          ++k;
        } else if (ch == '\\') {
          k = SkipEscape(d, k);
          continue;
        } else if (ch == '(' && k >= 3 && EqualFold(d.substr(k - 3, 3), "url") &&
                   (k == 3 || !(IsAsciiAlnum(d[k - 4]) || d[k - 4] == '-' || d[k - 4] == '_'))) {
          std::size_t j = k + 1;
          while (j < d.size() && IsHtmlSpace(d[j])) ++j;
          c_.url = UrlPart::kStart;
          if (j < d.size() && (d[j] == '"' || d[j] == '\'')) {
            c_.state = d[j] == '"' ? State::kCssDqUrl : State::kCssSqUrl;
            k = j;
          } else {
            c_.state = State::kCssUrl;
            k = j - 1;
          }
        }
        ++k;
        continue;
      case State::kCssDqStr:
      case State::kCssSqStr:
        if (ch == '\\') {
          k = SkipEscape(d, k);
          continue;
        }
        // A line break ends a string too (CR and FF are CSS line breaks).
        if (ch == (c_.state == State::kCssDqStr ? '"' : '\'') || ch == '\n' || ch == '\r' ||
            ch == '\f') {
          c_.state = State::kCss;
        }
        ++k;
        continue;
      case State::kCssUrl:
      case State::kCssDqUrl:
      case State::kCssSqUrl: {
        const char close = c_.state == State::kCssUrl     ? ')'
                           : c_.state == State::kCssDqUrl ? '"'
                                                          : '\'';
        if (ch == '\\') {
          k = SkipEscape(d, k);
          continue;
        }
        if (ch == close) {
          c_.state = State::kCss;
          c_.url = UrlPart::kStart;
          c_.scheme_len = 0;
          std::fill(std::begin(c_.scheme), std::end(c_.scheme), '\0');
        } else {
          UrlChar(ch);
          if (!r_.error.empty()) return;
        }
        ++k;
        continue;
      }
      case State::kCssBlockCmt:
        if (ch == '*' && next == '/') {
          c_.state = State::kCss;
          ++k;
        }
        ++k;
        continue;
      case State::kCssLineCmt:
        if (ch == '\n') c_.state = State::kCss;
        ++k;
        continue;
      default:
        return;
    }
  }
}

}  // namespace tmpl::detail
