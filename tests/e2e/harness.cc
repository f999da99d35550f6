#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/router/test_client.h"

namespace e2e {
namespace {

constexpr std::uint16_t kPort = 8080;

}  // namespace

WebProcess::WebProcess(const std::string& binary, const std::filesystem::path& workdir,
                       const std::filesystem::path& stdout_file) {
  // Another server on 8080 would answer in place of the one under test.
  if (router::testing::Accepting(kPort)) {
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
    if (router::testing::Accepting(kPort)) {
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
  auto [reply, err] = router::testing::Fetch(
      kPort,
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
  if (err) return {};
  return reply;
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

}  // namespace e2e
