// What the connections of one I/O thread share: its io_context, its buffer
// pool and the list of its open connections. Only that thread touches them
// while it runs, so they need no lock.
#ifndef PLATFORM_HTTP_LOOP_H_
#define PLATFORM_HTTP_LOOP_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/http/http.h"
#include "platform/http/read_buffer.h"

namespace http {

class Connection;

// The server-wide settings and services every connection uses; read-only
// while serving.
struct ServerContext {
  const ServerOptions& options;
  const Dispatcher& dispatcher;
  boost::asio::thread_pool& workers;
};

struct Loop {
  // The open connections, so that shutting down can close them. Intrusive:
  // a connection links itself in and out.
  struct ConnectionList {
    Connection* first = nullptr;
  };

  BufferPool buffers;
  ConnectionList connections;
  bool stopping = false;  // set when the server shuts down; new connections are refused
  // Declared last so that it goes first: destroying it destroys the pending
  // handlers, and with them connections that unlink from the list above.
  boost::asio::io_context io{1};
};

}  // namespace http

#endif  // PLATFORM_HTTP_LOOP_H_
