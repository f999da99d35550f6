// Reads one request, head and body, with Beast's parser, after HeadScanner has
// vetted the raw head. It fills in the Request, decides the framing of the
// body (refusing any combination that could smuggle a second request), and
// drops the body as it passes, so a body of any size costs no memory.
#ifndef PLATFORM_HTTP_REQUEST_DECODER_H_
#define PLATFORM_HTTP_REQUEST_DECODER_H_

#include <cstddef>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/http/http.h"

namespace http {

// One request's parse; make a new one for each request.
class RequestDecoder : private boost::beast::http::basic_parser<true> {
 public:
  // `req` receives the head; it must outlive the decoder.
  RequestDecoder(Request& req, std::size_t max_header_bytes);

  // Parses a complete head as HeadScanner delimited it. Returns 0, or the
  // status to refuse the request with (400, 501).
  int ParseHead(std::string_view head);

  // The result of feeding body bytes.
  struct BodyStep {
    std::size_t consumed = 0;  // bytes of `data` that belonged to the body
    int status = 0;            // non-zero: the body is malformed; refuse with this
  };

  // Reads and drops what `data` holds of the body; done() tells when it ended.
  BodyStep ParseBody(std::string_view data);

  // True when the whole request, body included, has been read.
  bool done() const { return is_done(); }

  // True when the connection may carry another request after this one.
  bool keep_alive() const { return basic_parser::keep_alive(); }

  // True when the client waits for "100 Continue" before sending its body.
  bool expects_continue() const { return expects_continue_ && req_.version >= 11 && !is_done(); }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  // Notes one Transfer-Encoding field's codings.
  void AddTransferCodings(std::string_view value);
  // Stops the parse with the given status.
  void Refuse(int status, boost::beast::error_code& ec);

  Request& req_;
  int refusal_ = 0;
  bool head_done_ = false;
  int hosts_ = 0;
  bool host_malformed_ = false;
  int content_lengths_ = 0;
  bool content_length_malformed_ = false;
  bool transfer_encoding_ = false;
  bool transfer_encoding_malformed_ = false;  // empty, not a token list, chunked twice or not last
  bool chunked_last_ = false;
  bool chunked_seen_ = false;
  bool other_coding_ = false;
  bool expects_continue_ = false;
};

}  // namespace http

#endif  // PLATFORM_HTTP_REQUEST_DECODER_H_
