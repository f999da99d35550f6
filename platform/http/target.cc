#include "platform/http/target.h"

#include "platform/http/ascii.h"

namespace http {
namespace {

constexpr bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool HasValidEscapes(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

// "/path?query#fragment" into its parts.
int SplitOriginForm(std::string_view rest, TargetParts& parts) {
  rest = rest.substr(0, rest.find('#'));
  std::size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) {
    parts.has_query = true;
    parts.query = rest.substr(question + 1);
  }
  if (!HasValidEscapes(parts.path)) return 400;
  return 0;
}

int ParseAbsoluteForm(std::string_view target, TargetParts& parts) {
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return 400;
  std::string_view scheme = target.substr(0, colon);
  for (char c : scheme) {
    if (!IsSchemeChar(c)) return 400;
  }
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return 400;
  std::string_view rest = target.substr(colon + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  if (authority_end == 0) return 400;  // no host
  if (authority_end == std::string_view::npos) {
    parts.path = "/";
    return 0;
  }
  rest.remove_prefix(authority_end);
  if (rest.front() != '/') {
    static constexpr std::string_view kRoot = "/";
    int status = SplitOriginForm(rest, parts);
    parts.path = kRoot;
    return status;
  }
  return SplitOriginForm(rest, parts);
}

}  // namespace

int ParseTarget(std::string_view method, std::string_view target, TargetParts& parts) {
  parts = {};
  if (method == "CONNECT") return 501;
  if (target == "*") {
    if (method != "OPTIONS") return 400;
    parts.asterisk = true;
    parts.path = target;
    return 0;
  }
  if (target.starts_with('/')) return SplitOriginForm(target, parts);
  return ParseAbsoluteForm(target, parts);
}

}  // namespace http
