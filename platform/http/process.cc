#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/http/http.h"

namespace http {
namespace {

// A response is built on a worker and freed on an I/O thread once sent. With
// the allocator's defaults each free of a page-sized body gave a page or two
// of the worker's arena back to the kernel (an madvise, which in a process of
// many threads also flushes every core's TLB), and the next page faulted them
// in again: a system call, a round of interrupts and a fault per response.
// Free space of up to kKeptFreeBytes now stays in an arena for reuse. Fixing
// the trim threshold also fixes the mapping threshold, whose default would
// give every page body a mapping of its own: blocks below the same size come
// from the arenas, larger ones are still mapped and returned whole.
constexpr int kKeptFreeBytes = 1 << 20;

void KeepFreedMemoryForReuse() {
  // Without effect (and harmless) under an allocator that ignores mallopt.
  (void)::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  (void)::mallopt(M_MMAP_THRESHOLD, kKeptFreeBytes);
}

}  // namespace

base::Error PrepareProcess() {
  KeepFreedMemoryForReuse();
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
