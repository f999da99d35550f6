#include "platform/http/head_scanner.h"

#include <cstring>

#include "platform/http/ascii.h"

namespace http {
namespace {

HeadScan Invalid(int status) { return {HeadScan::Result::kInvalid, 0, status}; }

constexpr bool IsTargetChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f;
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// request-line = method SP request-target SP HTTP-version; returns 0 when it is one.
int CheckRequestLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsTokenChar(line[i])) ++i;
  if (i == 0 || i == line.size() || line[i] != ' ') return 400;
  std::size_t target_start = ++i;
  while (i < line.size() && IsTargetChar(line[i])) ++i;
  if (i == target_start || i == line.size() || line[i] != ' ') return 400;
  std::string_view version = line.substr(i + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !IsDigit(version[5]) ||
      version[6] != '.' || !IsDigit(version[7])) {
    return 400;
  }
  // Any HTTP/1.x is served: a minor version above 1 is answered as 1.1.
  if (version[5] != '1') return 505;
  return 0;
}

// field-line = field-name ":" field-value, where the name is a token: this
// refuses folded lines and white space before the colon.
bool IsFieldLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsTokenChar(line[i])) ++i;
  if (i == 0 || i == line.size() || line[i] != ':') return false;
  for (++i; i < line.size(); ++i) {
    if (!IsFieldValueChar(line[i])) return false;
  }
  return true;
}

}  // namespace

std::size_t LeadingEmptyLines(std::string_view data) {
  std::size_t n = 0;
  while (n + 1 < data.size() && data[n] == '\r' && data[n + 1] == '\n') n += 2;
  return n;
}

HeadScan HeadScanner::Scan(std::string_view data) {
  while (true) {
    if (next_line_ >= data.size()) return {};
    const void* found = std::memchr(data.data() + next_line_, '\n', data.size() - next_line_);
    if (found == nullptr) {
      if (data.size() > max_bytes_) return Invalid(431);
      return {};
    }
    std::size_t line_end = static_cast<const char*>(found) - data.data() + 1;
    if (line_end > max_bytes_) return Invalid(431);
    std::string_view line = data.substr(next_line_, line_end - next_line_);
    if (line.size() < 2 || line[line.size() - 2] != '\r') return Invalid(400);
    line.remove_suffix(2);
    if (next_line_ == 0) {
      if (int status = CheckRequestLine(line)) return Invalid(status);
    } else if (line.empty()) {
      return {HeadScan::Result::kComplete, line_end, 0};
    } else if (!IsFieldLine(line)) {
      return Invalid(400);
    } else if (++fields_ > max_fields_) {
      return Invalid(431);
    }
    next_line_ = line_end;
  }
}

}  // namespace http
