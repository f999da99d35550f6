#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/http/http.h"

namespace http {

base::Error PrepareProcess() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return base::Error(std::string("ignore SIGPIPE: ") + std::strerror(errno));
  }
  // Servers that hold many connections raise their own limit the same way:
  // the hard limit is what the administrator allows, the soft one a default.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::Error(std::string("getrlimit: ") + std::strerror(errno));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return base::Error(std::string("setrlimit: ") + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace http
