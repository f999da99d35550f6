#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace e2e {
namespace {

int ConnectLoopback8080() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Reply Parse(const std::string& raw) {
  Reply r;
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  std::size_t line = raw.find("\r\n") + 2;
  while (line < head_end) {
    const std::size_t eol = raw.find("\r\n", line);
    const std::size_t colon = raw.find(':', line);
    if (colon < eol) {
      std::size_t v = colon + 1;
      while (v < eol && raw[v] == ' ') ++v;
      r.headers[Lower(raw.substr(line, colon - line))] = raw.substr(v, eol - v);
    }
    line = eol + 2;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

}  // namespace

WebProcess::WebProcess(const std::string& binary, const std::filesystem::path& workdir,
                       const std::filesystem::path& stdout_file) {
  // Another server on 8080 would answer in place of the one under test.
  if (const int fd = ConnectLoopback8080(); fd >= 0) {
    close(fd);
    error_ = "port 8080 is already in use by another process";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    const int out = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || chdir(workdir.c_str()) != 0) _exit(127);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  error_ = "web did not start listening on 127.0.0.1:8080";
  for (int i = 0; i < 600 && !ready_; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "web exited before it listened";
      return;
    }
    const int fd = ConnectLoopback8080();
    if (fd >= 0) {
      close(fd);
      ready_ = true;
      error_.clear();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

WebProcess::~WebProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

Reply Get(const std::string& target) { return Send("GET", target); }

Reply Send(const std::string& method, const std::string& target) {
  const int fd = ConnectLoopback8080();
  if (fd < 0) return {};
  const std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return {};
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return Parse(raw);
}

Database::Database() {
  const char* password = std::getenv("DB_PASSWORD");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {"127.0.0.1",   "5432", "dalmorin", password ? password : "",
                          "dalmorinweb", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    error_ = PQerrorMessage(conn);
    PQfinish(conn);
    return;
  }
  conn_ = conn;
}

Database::~Database() {
  if (conn_ != nullptr) PQfinish(conn_);
}

void Database::Reset() {
  if (conn_ != nullptr) PQreset(conn_);
}

std::vector<std::string> Database::Exec(const std::string& sql,
                                        const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  std::vector<std::string> column;
  const auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
  } else {
    for (int row = 0; row < PQntuples(res); ++row) column.emplace_back(PQgetvalue(res, row, 0));
  }
  PQclear(res);
  return column;
}

std::string ClusterDir() {
  const char* dir = std::getenv("WEB_TEST_PG_CLUSTER");
  return dir ? dir : "";
}

std::string ClusterControl() {
  const char* control = std::getenv("WEB_TEST_PG_CONTROL");
  return control ? control : "";
}

}  // namespace e2e
