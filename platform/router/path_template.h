// A path template such as "/{id:[0-9]+}/{slug}" compiled into one anchored
// RE2 matcher that captures each variable by name.
#ifndef PLATFORM_ROUTER_PATH_TEMPLATE_H_
#define PLATFORM_ROUTER_PATH_TEMPLATE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/router/router.h"

namespace re2 {
class RE2;
}

namespace router {

class PathTemplate {
 public:
  // The pattern of a variable written without one: one segment.
  static constexpr std::string_view kDefaultPattern = "[^/]+";

  // Compiles a template. Text outside braces matches literally; "{name}" and
  // "{name:pattern}" are variables, and braces inside a pattern may nest.
  // Paths are matched byte by byte, so to "[^/]" every byte but "/" is one
  // character, whatever its encoding.
  static base::Result<PathTemplate> Parse(std::string_view text);

  PathTemplate();
  ~PathTemplate();
  PathTemplate(PathTemplate&&) noexcept;
  PathTemplate& operator=(PathTemplate&&) noexcept;

  // True when the whole of `path` matches; then `vars` holds every variable.
  bool Match(std::string_view path, Vars& vars) const;

 private:
  struct Variable {
    std::string name;
    int group;  // index of its capturing group in the matcher
  };
  std::unique_ptr<re2::RE2> matcher_;
  std::vector<Variable> variables_;
  int groups_ = 0;  // capturing groups of the matcher, the variables' own included
};

}  // namespace router

#endif  // PLATFORM_ROUTER_PATH_TEMPLATE_H_
