// Test support of the template module: one template rendered in one call.
#ifndef PLATFORM_TEMPLATE_RENDER_FOR_TEST_H_
#define PLATFORM_TEMPLATE_RENDER_FOR_TEST_H_

#include <string>

#include "platform/template/template.h"

namespace tmpl::testing {

// Renders the one-file template `text` (named t.html) with `data`; an error
// of parsing, escaping or rendering comes back as "ERROR: " and its message.
inline std::string Render(const std::string& text, const Value& data) {
  Builder b;
  if (auto err = b.Add("t.html", text)) return "ERROR: " + err.message();
  auto [set, err] = std::move(b).Build();
  if (err) return "ERROR: " + err.message();
  std::string out;
  if (auto e = set.Render(out, "t.html", data)) return "ERROR: " + e.message();
  return out;
}

}  // namespace tmpl::testing

#endif  // PLATFORM_TEMPLATE_RENDER_FOR_TEST_H_
