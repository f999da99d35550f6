#include "platform/router/path_template.h"

#include <re2/re2.h>

#include <utility>

namespace router {
namespace {

// Paths are bytes, not necessarily UTF-8; RE2 errors come back as values.
RE2::Options MatcherOptions() {
  RE2::Options options(RE2::Latin1);
  options.set_log_errors(false);
  return options;
}

base::Error TemplateError(std::string_view text, std::string_view what) {
  return base::Error("router: " + std::string(what) + " in path template \"" + std::string(text) +
                     "\"");
}

// The index just past the "}" that closes the "{" at `open`, or npos.
std::size_t ClosingBrace(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

PathTemplate::PathTemplate() = default;
PathTemplate::~PathTemplate() = default;
PathTemplate::PathTemplate(PathTemplate&&) noexcept = default;
PathTemplate& PathTemplate::operator=(PathTemplate&&) noexcept = default;

base::Result<PathTemplate> PathTemplate::Parse(std::string_view text) {
  if (!text.starts_with('/')) return {{}, TemplateError(text, "no leading \"/\"")};
  PathTemplate compiled;
  std::string expression;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t brace = text.find_first_of("{}", i);
    expression += RE2::QuoteMeta(text.substr(i, brace - i));
    if (brace == std::string_view::npos) break;
    if (text[brace] == '}') return {{}, TemplateError(text, "unmatched \"}\"")};
    const std::size_t end = ClosingBrace(text, brace);
    if (end == std::string_view::npos) return {{}, TemplateError(text, "unmatched \"{\"")};

    const std::string_view inside = text.substr(brace + 1, end - brace - 2);
    const std::size_t colon = inside.find(':');
    const std::string_view name = inside.substr(0, colon);
    const std::string_view pattern =
        colon == std::string_view::npos ? kDefaultPattern : inside.substr(colon + 1);
    if (name.empty() || name.find_first_of("{}") != std::string_view::npos) {
      return {{}, TemplateError(text, "bad variable name \"" + std::string(name) + "\"")};
    }
    for (const Variable& seen : compiled.variables_) {
      if (seen.name == name) {
        return {{}, TemplateError(text, "variable \"" + std::string(name) + "\" used twice")};
      }
    }
    if (pattern.empty()) {
      return {{}, TemplateError(text, "empty pattern for \"" + std::string(name) + "\"")};
    }
    // Compiled alone first, so that a pattern cannot reach outside its group
    // ("a)|(b") and so that its own groups are counted.
    const RE2 alone(pattern, MatcherOptions());
    if (!alone.ok()) {
      return {{},
              TemplateError(
                  text, "bad pattern for \"" + std::string(name) + "\" (" + alone.error() + ")")};
    }
    compiled.variables_.push_back({std::string(name), compiled.groups_ + 1});
    compiled.groups_ += 1 + alone.NumberOfCapturingGroups();
    expression += "(";
    expression += pattern;
    expression += ")";
    i = end;
  }
  compiled.matcher_ = std::make_unique<RE2>(expression, MatcherOptions());
  if (!compiled.matcher_->ok()) {
    return {{}, TemplateError(text, "bad pattern (" + compiled.matcher_->error() + ")")};
  }
  return {std::move(compiled), base::Error()};
}

bool PathTemplate::Match(std::string_view path, Vars& vars) const {
  if (!matcher_) return false;
  std::vector<re2::StringPiece> groups(groups_ + 1);
  if (!matcher_->Match(path, 0, path.size(), RE2::ANCHOR_BOTH, groups.data(),
                       static_cast<int>(groups.size()))) {
    return false;
  }
  vars.clear();
  for (const Variable& variable : variables_) {
    vars.emplace(variable.name, std::string_view(groups[variable.group]));
  }
  return true;
}

}  // namespace router
