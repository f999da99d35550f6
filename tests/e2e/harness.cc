#include "tests/e2e/harness.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/testing/http_client.h"

namespace e2e {
namespace {

constexpr std::uint16_t kPort = 8080;

// Only against a binary that never listens; nothing here measures time.
constexpr std::chrono::milliseconds kStartGuard = std::chrono::seconds(30);

}  // namespace

WebProcess::WebProcess(const std::string& binary, const std::filesystem::path& workdir,
                       const std::filesystem::path& stdout_file) {
  // Another server on 8080 would answer in place of the one under test.
  if (testkit::Accepting(kPort)) {
    error_ = "port 8080 is already in use by another process";
    return;
  }
  process_.emplace(
      testkit::ProcessOptions{.binary = binary, .workdir = workdir, .stdout_file = stdout_file});
  if (!process_->error().empty()) {
    error_ = process_->error();
    return;
  }
  int status = 0;
  if (base::Error err = process_->WaitAccepting(kPort, kStartGuard, status)) {
    error_ = "web did not start listening on 127.0.0.1:8080: " + err.message();
    return;
  }
  ready_ = true;
}

Reply Get(const std::string& target) { return Send("GET", target); }

Reply Send(const std::string& method, const std::string& target) {
  auto [reply, err] =
      testkit::Fetch(kPort, method + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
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
