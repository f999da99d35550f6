// Trusted HTML: text that a page may insert unescaped into element content.
#ifndef PLATFORM_BASE_HTML_H_
#define PLATFORM_BASE_HTML_H_

#include <string>
#include <utility>

namespace base {

// A distinct type, so that only text somebody chose to trust reaches a page
// unescaped; plain std::string values are always escaped.
struct HTML {
  // The markup, exactly as trusted.
  std::string text;

  friend bool operator==(const HTML&, const HTML&) = default;
};

}  // namespace base

#endif  // PLATFORM_BASE_HTML_H_
