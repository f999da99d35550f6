#include "platform/http/response_head.h"

#include <charconv>

#include <boost/beast/http/status.hpp>

#include "platform/http/ascii.h"
#include "platform/http/http_date.h"

namespace http {
namespace {

void AppendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

bool IsServerOwned(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection");
}

// A value goes out on one line whatever the handler put in it, and without
// the control characters that a field value may not hold.
void AppendFieldValue(std::string& out, std::string_view value) {
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (!IsFieldValueChar(out[i])) out[i] = ' ';
  }
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  AppendFieldValue(out, value);
  out.append("\r\n");
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  namespace beast_http = boost::beast::http;
  beast_http::status s = beast_http::int_to_status(static_cast<unsigned>(status));
  if (s == beast_http::status::unknown) return {};
  auto reason = beast_http::obsolete_reason(s);
  return {reason.data(), reason.size()};
}

int FinalStatus(int status) { return status >= 200 && status <= 599 ? status : 500; }

bool StatusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

bool WantsClose(const Response& wr) {
  for (const auto& [name, value] : wr.headers.fields()) {
    if (!EqualFold(name, "Connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (EqualFold(TrimSpace(rest.substr(0, comma)), "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

void AppendResponseHead(const Response& wr, const ResponseFraming& framing, std::string& out) {
  int status = FinalStatus(wr.status);
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  out.append(ReasonPhrase(status));
  out.append("\r\n");

  bool has_date = false;
  bool has_type = false;
  for (const auto& [name, value] : wr.headers.fields()) {
    if (!IsToken(name) || IsServerOwned(name)) continue;
    has_date = has_date || EqualFold(name, "Date");
    has_type = has_type || EqualFold(name, "Content-Type");
    AppendField(out, name, value);
  }
  if (!has_date) AppendField(out, "Date", CurrentHttpDate());
  if (StatusAllowsBody(status)) {
    if (!has_type && !wr.body.empty()) AppendField(out, "Content-Type", DetectContentType(wr.body));
    out.append("Content-Length: ");
    AppendNumber(out, wr.body.size());
    out.append("\r\n");
  }
  if (framing.close) {
    out.append("Connection: close\r\n");
  } else if (framing.keep_alive_header) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

}  // namespace http
