#include "platform/http/target.h"

#include "platform/http/ascii.h"

namespace http {
namespace {

constexpr bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// RFC 3986's unreserved and sub-delims characters, which a host name, a
// user name and a query may hold as they are.
constexpr bool IsUnreservedOrSubDelim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// True when every byte of s is unreserved, a sub-delim, one of `extra`, or
// part of a "%XX" escape.
bool IsEncodedText(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsUnreservedOrSubDelim(s[i]) || extra.find(s[i]) != std::string_view::npos) continue;
    if (s[i] != '%' || i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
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
  // The authority is copied into redirects, so it must be one a URL can hold;
  // credentials in it are refused rather than passed on into a Location.
  if (!IsValidHostPort(rest.substr(0, authority_end))) return 400;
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

bool IsValidHostPort(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = text.substr(0, close + 1);
    // An IPv6 address or an IPvFuture literal, by their characters.
    if (!IsEncodedText(host.substr(1, host.size() - 2), ":") ||
        host.find('%') != std::string_view::npos) {
      return false;
    }
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port = after.substr(1);
  } else {
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (host.empty() || !IsEncodedText(host, "")) return false;
  }
  return IsDigits(port);
}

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
