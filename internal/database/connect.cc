#include <cstdlib>
#include <string>

#include "internal/database/database.h"

namespace database {
namespace {

constexpr const char* host = "localhost";
constexpr int port = 5432;
constexpr const char* user = "dalmorin";
constexpr const char* dbname = "dalmorinweb";

// The password setting: DB_PASSWORD as it was when the process started.
const std::string& startupPassword() {
  static const std::string password = [] {
    const char* value = std::getenv("DB_PASSWORD");
    return value == nullptr ? std::string() : std::string(value);
  }();
  return password;
}

// Reads it before main runs, so a later change of the environment has no effect.
[[maybe_unused]] const std::string& passwordAtStart = startupPassword();

}  // namespace

std::string PsqlInfo(std::string_view password) {
  // Inside single quotes a quote or a backslash would end the value or
  // escape what follows; the connection-string syntax takes both escaped.
  std::string quoted;
  quoted.reserve(password.size() + 8);
  for (const char c : password) {
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return std::string("host=") + host + " port=" + std::to_string(port) + " user=" + user +
         " password='" + quoted + "' dbname=" + dbname + " sslmode=disable";
}

base::Result<sql::DB> Connect() {
  auto [store, err] = sql::Open("postgres", PsqlInfo(startupPassword()));
  if (err) return {sql::DB(), err};
  return {std::move(store), {}};
}

}  // namespace database
