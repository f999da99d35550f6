#include "platform/http/request_decoder.h"

#include <array>
#include <limits>

#include <boost/beast/http/error.hpp>

#include "platform/http/ascii.h"
#include "platform/http/target.h"

namespace http {
namespace {

namespace beast = boost::beast;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when the chunk line at the start of `rest` (after the CRLF that ends
// the chunk before it) is complete and broken: ended by a bare LF, holding a
// control byte, or leaving a quoted extension value open. The parser reads a
// quoted value across line ends, so such a line would make it wait for, and
// swallow, whatever comes next.
bool IsBrokenChunkLine(std::string_view rest) {
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  if (lf == 0 || rest[lf - 1] != '\r') return true;
  bool quoted = false;
  for (std::size_t i = 0; i + 1 < lf; ++i) {
    char c = rest[i];
    if (!IsFieldValueChar(c)) return true;
    if (quoted && c == '\\') {
      ++i;
      if (i + 1 < lf && !IsFieldValueChar(rest[i])) return true;
    } else if (c == '"') {
      quoted = !quoted;
    }
  }
  return quoted;
}

}  // namespace

RequestDecoder::RequestDecoder(Request& req, std::size_t max_header_bytes) : req_(req) {
  // HeadScanner has already held the head to max_header_bytes; Beast's own
  // count must not cut in first.
  std::size_t limit = max_header_bytes + 4;
  header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limit, std::numeric_limits<std::uint32_t>::max())));
  body_limit(boost::none);
}

void RequestDecoder::Refuse(int status, beast::error_code& ec) {
  if (refusal_ == 0) refusal_ = status;
  ec = beast::http::error::bad_value;
}

int RequestDecoder::ParseHead(std::string_view head) {
  beast::error_code ec;
  // HTTP/1.2 to 1.9 speak 1.1 as far as this server knows (RFC 9110 2.5);
  // the parser, which knows only 1.0 and 1.1, reads them as 1.1. HeadScanner
  // has checked that the request line ends in "HTTP/" DIGIT "." DIGIT.
  std::size_t eol = head.find("\r\n");
  if (eol != std::string_view::npos && eol >= 8 && head.substr(eol - 8, 7) == "HTTP/1." &&
      head[eol - 1] >= '2' && head[eol - 1] <= '9') {
    static constexpr char kOne = '1';
    std::array<boost::asio::const_buffer, 3> pieces = {
        boost::asio::const_buffer(head.data(), eol - 1), boost::asio::const_buffer(&kOne, 1),
        boost::asio::const_buffer(head.data() + eol, head.size() - eol)};
    put(pieces, ec);
  } else {
    put(boost::asio::const_buffer(head.data(), head.size()), ec);
  }
  if (refusal_ != 0) return refusal_;
  if (ec || !is_header_done()) return 400;
  eager(true);
  return 0;
}

RequestDecoder::BodyStep RequestDecoder::ParseBody(std::string_view data) {
  BodyStep step;
  if (is_done()) return step;
  beast::error_code ec;
  step.consumed = put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec && ec != beast::http::error::need_more) {
    step.status = 400;
  } else if (ec && chunked_last_ && IsBrokenChunkLine(data.substr(step.consumed))) {
    // Bytes left over mean the parser waits at a chunk line.
    step.status = 400;
  }
  return step;
}

void RequestDecoder::on_request_impl(beast::http::verb, beast::string_view method,
                                     beast::string_view target, int version,
                                     beast::error_code& ec) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = static_cast<unsigned>(version);
  TargetParts parts;
  if (int status = ParseTarget(View(method), View(target), parts)) return Refuse(status, ec);
  req_.path.assign(parts.path);
  req_.query.assign(parts.query);
  req_.has_query = parts.has_query;
}

void RequestDecoder::on_field_impl(beast::http::field field, beast::string_view name,
                                   beast::string_view value, beast::error_code&) {
  // Trailer fields of a chunked body come here too, after the head has gone
  // to its handler: they are dropped, never added to the request.
  if (head_done_) return;
  std::string_view v = View(value);
  req_.headers.Add(View(name), v);
  using Field = beast::http::field;
  switch (field) {
    case Field::host:
      ++hosts_;
      // Empty is allowed: it is what a client sends when the target has no authority.
      if (!v.empty() && !IsValidHostPort(v)) host_malformed_ = true;
      break;
    case Field::content_length:
      ++content_lengths_;
      if (!AllDigits(v)) content_length_malformed_ = true;
      break;
    case Field::transfer_encoding:
      AddTransferCodings(v);
      break;
    case Field::expect:
      if (EqualFold(v, "100-continue")) expects_continue_ = true;
      break;
    default:
      break;
  }
}

void RequestDecoder::AddTransferCodings(std::string_view value) {
  transfer_encoding_ = true;
  if (TrimSpace(value).empty()) transfer_encoding_malformed_ = true;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view coding = TrimSpace(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!IsToken(coding)) {
      transfer_encoding_malformed_ = true;
      continue;
    }
    if (EqualFold(coding, "chunked")) {
      if (chunked_seen_) transfer_encoding_malformed_ = true;
      chunked_seen_ = true;
      chunked_last_ = true;
    } else {
      if (chunked_seen_) transfer_encoding_malformed_ = true;
      chunked_last_ = false;
      other_coding_ = true;
    }
  }
}

void RequestDecoder::on_header_impl(beast::error_code& ec) {
  head_done_ = true;
  if (hosts_ > 1 || (req_.version >= 11 && hosts_ == 0) || host_malformed_) {
    return Refuse(400, ec);
  }
  if (content_lengths_ > 1 || content_length_malformed_) return Refuse(400, ec);
  if (transfer_encoding_) {
    // A body framed both ways, or by a coding list a proxy might read
    // otherwise, is how a second request gets smuggled in.
    if (content_lengths_ > 0 || req_.version < 11 || transfer_encoding_malformed_) {
      return Refuse(400, ec);
    }
    if (other_coding_ || !chunked_last_) return Refuse(501, ec);
  }
}

std::size_t RequestDecoder::on_body_impl(beast::string_view body, beast::error_code&) {
  return body.size();
}

void RequestDecoder::on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                                          beast::error_code& ec) {
  // A quoted extension value may hold any byte as far as the parser goes;
  // a line end or NUL inside it is read differently by other parsers.
  for (char c : extensions) {
    if (!IsFieldValueChar(c)) return Refuse(400, ec);
  }
}

std::size_t RequestDecoder::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                               beast::error_code&) {
  return body.size();
}

}  // namespace http
