// What the end-to-end tests need around the real binary: a child process that
// is always killed, one request per connection, and the test database.
#ifndef TESTS_E2E_HARNESS_H_
#define TESTS_E2E_HARNESS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/http_client.h"
#include "platform/testing/process.h"

typedef struct pg_conn PGconn;

namespace e2e {

// A running `web` process; killed and reaped when this object goes away.
class WebProcess {
 public:
  // Starts `binary` in `workdir` with its standard output going to `stdout_file`
  // and waits until 127.0.0.1:8080 accepts connections (or the process exits).
  WebProcess(const std::string& binary, const std::filesystem::path& workdir,
             const std::filesystem::path& stdout_file);

  // True when the process is listening.
  bool ready() const { return ready_; }

  // Why it is not ready.
  const std::string& error() const { return error_; }

 private:
  std::optional<testkit::ServerProcess> process_;
  bool ready_ = false;
  std::string error_;
};

// One parsed HTTP response; status 0 when none came.
using Reply = testkit::Response;

// Sends one request without a body for `target` to 127.0.0.1:8080 on its
// own connection.
Reply Send(const std::string& method, const std::string& target);

// Send("GET", target).
Reply Get(const std::string& target);

// The test database, reached as role dalmorin with DB_PASSWORD.
class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // True when connected; error() says why not.
  bool connected() const { return conn_ != nullptr; }
  const std::string& error() const { return error_; }

  // Connects again, after the server was restarted.
  void Reset();

  // Runs SQL with text parameters; returns the first column of every row.
  // A failure is recorded as a test failure.
  std::vector<std::string> Exec(const std::string& sql,
                                const std::vector<std::string>& params = {});

 private:
  PGconn* conn_ = nullptr;
  std::string error_;
};

}  // namespace e2e

#endif  // TESTS_E2E_HARNESS_H_
