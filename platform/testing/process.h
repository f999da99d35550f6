// Child processes for tests: a program run to its end, and a long-running
// server binary (the site's `web`) that is killed and reaped however the
// test ends.
#ifndef PLATFORM_TESTING_PROCESS_H_
#define PLATFORM_TESTING_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"

namespace testkit {

// Runs a program (argv[0] is its path) to its end; true when it exited with status 0.
bool Run(std::vector<std::string> argv);

// How to start a server binary.
struct ProcessOptions {
  std::string binary;                 // the program's path; it gets no arguments
  std::filesystem::path workdir;      // where it runs; empty for this process's folder
  std::filesystem::path stdout_file;  // where its standard output goes; empty for /dev/null
  bool capture_stderr = false;        // standard error on a pipe for Stderr(), else inherited
};

// A server binary as a child process; sent SIGKILL and reaped when this goes.
class ServerProcess {
 public:
  // Starts the program; error() says why when it could not be started.
  explicit ServerProcess(const ProcessOptions& options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Why the process could not be started; empty when it was.
  const std::string& error() const { return error_; }

  // Sends the signal to the process; false when it has already been reaped.
  bool Signal(int signal);

  // True once the process has ended; then `status` holds its wait status.
  bool Ended(int& status);

  // Waits for the end of the process; false if `guard` ran out first.
  bool Wait(int& status, std::chrono::milliseconds guard);

  // Waits until something accepts connections on 127.0.0.1:port; an error
  // when the process ends first (its wait status in `status`) or `guard` runs out.
  base::Error WaitAccepting(std::uint16_t port, std::chrono::milliseconds guard, int& status);

  // Everything written to standard error, with capture_stderr; call after
  // the process ended.
  std::string Stderr();

 private:
  pid_t pid_ = -1;
  base::Fd stderr_;
  std::string error_;
};

}  // namespace testkit

#endif  // PLATFORM_TESTING_PROCESS_H_
