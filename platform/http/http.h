// An HTTP/1.1 server on Boost.Beast. Connections are served asynchronously on
// a few I/O threads; the work a request needs (a page handler) runs on a fixed
// pool of worker threads, so a slow handler never stalls an I/O thread.
#ifndef PLATFORM_HTTP_HTTP_H_
#define PLATFORM_HTTP_HTTP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace http {

// Header fields in the order they were added; names compare without case.
class Headers {
 public:
  // The value of the first field with this name, or empty when there is none.
  std::string_view Get(std::string_view name) const;

  // True when a field with this name is present.
  bool Has(std::string_view name) const;

  // Replaces every field with this name by one with the given value.
  void Set(std::string_view name, std::string_view value);

  // Adds a field, keeping any others of the same name.
  void Add(std::string_view name, std::string_view value);

  // Removes every field; the storage is kept for reuse.
  void Clear();

  // All fields, in order.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request head as handlers see it. The body, if any, is read and dropped
// by the server.
struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target exactly as sent
  std::string path;    // the target's path, still percent-encoded; "/" for "*"-less absolute-form
  std::string query;   // what follows '?', without it
  bool has_query = false;  // true when the target held a '?', even with nothing after it
  unsigned version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1 and any later 1.x
  Headers headers;
};

// A complete response, built by a handler and sent by the server.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Makes `wr` the standard error response: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the body
// `text` followed by a line feed.
void WriteError(Response& wr, std::string_view text, int status);

// Work that runs on a worker thread and fills in the response.
using Work = std::function<void(const Request& req, Response& wr)>;

// What to do with a request: answer it at once, or run work for it on a worker.
struct Dispatch {
  std::optional<Response> answer;  // set: send this, no worker needed
  Work work;                       // otherwise: run this on a worker
};

// Decides about each request. It runs on an I/O thread, so it must be quick
// and must not block; anything slow belongs in the Work it returns.
using Dispatcher = std::function<Dispatch(const Request& req)>;

// What slow or hostile clients may make a server hold, in bytes of request
// heads being read and of responses not yet taken: room for over a thousand
// home pages of ~170 KB waiting at once, and well under the memory of the
// smallest machine the site runs on. Over it, the server stops reading and
// accepting and closes the connections that have stalled longest.
inline constexpr std::size_t kDefaultMemoryBudget = std::size_t{256} << 20;

// Settings of one server.
struct ServerOptions {
  std::string address = "127.0.0.1";                 // IPv4 address to listen on
  std::uint16_t port = 8080;                         // 0 picks a free port; see Server::port()
  base::Duration read_timeout = 15 * base::kSecond;  // from the first byte of a request to its end
  base::Duration write_timeout =
      15 * base::kSecond;                  // from the end of the head to the response sent
  std::size_t max_header_bytes = 1 << 20;  // larger heads get 431
  // Heads with more field lines get 431: each field costs far more memory
  // than its bytes on the wire, and no real client sends this many.
  std::size_t max_header_fields = 1000;
  int io_threads = 0;                                // 0: one per core
  int workers = 64;                                  // threads that run Work
  std::size_t memory_budget = kDefaultMemoryBudget;  // see kDefaultMemoryBudget
  // SIGTERM and SIGINT stop the server gracefully (see StopGracefully); a
  // second signal ends the process at once with exit status 0, handlers
  // still running included.
  bool stop_on_signals = false;
};

// One listening server. All methods are safe to call from any thread.
class Server {
 public:
  // A server that will answer through `dispatcher`; nothing is opened yet.
  Server(ServerOptions options, Dispatcher dispatcher);

  // Stops serving and joins every thread.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; errors such as "address already in use" come back here.
  base::Error Listen();

  // The port the listener is bound to; valid after Listen succeeded.
  std::uint16_t port() const;

  // Serves until Shutdown or until the listener fails for good; returns that failure.
  base::Error Serve();

  // Makes Serve return; open connections are closed.
  void Shutdown();

  // Stops accepting and closes the connections that wait between requests;
  // requests already read are answered (within the write limit) on
  // connections that then close. Serve returns with no error once the last
  // connection has closed.
  void StopGracefully();

  // The most connections served at once, valid after Listen: the limit on
  // open descriptors less a reserve for the descriptors handlers open.
  // Further clients wait to be accepted until a connection closes; idle
  // keep-alive connections are closed to make room for them.
  std::size_t max_connections() const;

  // The bytes clients make the server hold now, counted against
  // ServerOptions::memory_budget.
  std::size_t memory_held() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Readies the process for serving: SIGPIPE is ignored, so that writing to a
// closed pipe or socket fails with an error instead of ending the process,
// the soft limit on open descriptors is raised to the hard limit, and the
// allocator keeps freed memory for reuse rather than returning it per page.
base::Error PrepareProcess();

// Detects the content type of a body by the standard MIME sniffing algorithm
// that browsers apply to an untyped body, looking at its first 512 bytes.
std::string_view DetectContentType(std::string_view body);

}  // namespace http

#endif  // PLATFORM_HTTP_HTTP_H_
