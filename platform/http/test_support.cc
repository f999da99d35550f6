#include "platform/http/test_support.h"

#include <cstddef>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define HTTP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HTTP_TEST_ASAN 1
#endif
#endif
#ifdef HTTP_TEST_ASAN
// From the sanitizer runtime; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace http::testing {

TestServer::TestServer(ServerOptions options, Dispatcher dispatcher)
    : server_(std::move(options), std::move(dispatcher)) {
  listen_error_ = server_.Listen();
  if (!listen_error_) thread_ = std::thread([this] { serve_error_ = server_.Serve(); });
}

TestServer::~TestServer() { Stop(); }

base::Error TestServer::Stop() {
  server_.Shutdown();
  if (thread_.joinable()) thread_.join();
  return serve_error_;
}

ServerOptions TestOptions() {
  ServerOptions options;
  options.port = 0;
  options.io_threads = 2;
  options.workers = 4;
  return options;
}

std::size_t HeapBytesInUse() {
#ifdef HTTP_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  // Small blocks from the arenas plus the large ones mapped on their own.
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace http::testing
