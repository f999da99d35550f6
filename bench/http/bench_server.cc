// The server as the benchmark runs it: every request gets the router's
// not-found answer, straight from the I/O thread. Prints its port, then
// serves until killed.
//
//   bench_server [port] [read_timeout_seconds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/http.h"

int main(int argc, char** argv) {
  http::ServerOptions options;
  options.port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  if (argc > 2) options.read_timeout = std::atoll(argv[2]) * base::kSecond;
  http::Server server(options, [](const http::Request&) {
    http::Response wr;
    http::WriteError(wr, "404 page not found", 404);
    return http::Dispatch{std::move(wr), {}};
  });
  if (base::Error err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  base::Error err = server.Serve();
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}
