#include "platform/testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/testing/http_client.h"

extern char** environ;

namespace testkit {

bool Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ServerProcess::ServerProcess(const ProcessOptions& options) {
  base::Fd write_end;
  if (options.capture_stderr) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    stderr_.Reset(pipe_fds[0]);
    write_end.Reset(pipe_fds[1]);
  }

  const std::string out = options.stdout_file.empty() ? "/dev/null" : options.stdout_file.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (write_end) posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  if (!options.workdir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());
  }
  std::string binary = options.binary;
  char* argv[] = {binary.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    error_ = "posix_spawn " + binary + ": " + std::strerror(rc);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::Signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

bool ServerProcess::Ended(int& status) {
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

bool ServerProcess::Wait(int& status, std::chrono::milliseconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!Ended(status)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

base::Error ServerProcess::WaitAccepting(std::uint16_t port, std::chrono::milliseconds guard,
                                         int& status) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!Accepting(port)) {
    if (Ended(status)) {
      return base::Error("the process ended with wait status " + std::to_string(status) +
                         " before it accepted on port " + std::to_string(port));
    }
    if (std::chrono::steady_clock::now() > give_up) {
      return base::Error("nothing accepted on port " + std::to_string(port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::string ServerProcess::Stderr() {
  std::string out;
  if (!stderr_) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(stderr_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace testkit
