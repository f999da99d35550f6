// The interface between the SQL layer (sql.h) and a database driver, and the
// registry drivers add themselves to. A driver registers itself from a static
// object in its own source file, so it is there before main runs:
//
//   const bool registered = sql::Register("postgres", std::make_unique<PostgresDriver>());
#ifndef PLATFORM_SQL_DRIVER_H_
#define PLATFORM_SQL_DRIVER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace sql {
namespace driver {

// The rows of one result, in order.
class Rows {
 public:
  virtual ~Rows() = default;

  // The number of columns.
  virtual int Columns() const = 0;

  // The name of column `i`.
  virtual std::string_view ColumnName(int i) const = 0;

  // Moves to the next row; false when there is none. The first call moves to
  // the first row.
  virtual bool Next() = 0;

  // The number of rows Next() has yet to move to, or -1 when the driver
  // cannot tell without reading them.
  virtual std::int64_t Remaining() const { return -1; }

  // The text of column `i` of the current row, or nothing for NULL.
  virtual std::optional<std::string_view> Value(int i) const = 0;
};

// A statement of one connection. Destroying it closes it.
class Stmt {
 public:
  virtual ~Stmt() = default;

  // Runs the statement with text parameters of no declared type.
  virtual base::Result<std::unique_ptr<Rows>> Query(std::span<const std::string_view> args) = 0;
};

// One open connection. Destroying it closes it.
class Conn {
 public:
  virtual ~Conn() = default;

  // A statement for `query`. The connection must outlive it.
  virtual base::Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) = 0;

  // Closes the connection; statements still open fail from then on.
  virtual base::Error Close() = 0;
};

// Opens connections from connection strings.
class Driver {
 public:
  virtual ~Driver() = default;

  // A new connection for `connString`.
  virtual base::Result<std::unique_ptr<Conn>> Open(const std::string& connString) const = 0;

  // A new connection for `connString` whose login may end with its first
  // statement, the login's last message going in the same write, which
  // saves a round trip. A refusal the server sends only after that message
  // (a wrong password, a database that does not exist) is then the first
  // statement's error rather than this call's. By default the same as Open.
  virtual base::Result<std::unique_ptr<Conn>> OpenForStatement(
      const std::string& connString) const {
    return Open(connString);
  }
};

}  // namespace driver

// Makes `driver` available to Open under `name`. Returns true, so that it can
// initialise a static; a second driver of the same name is refused (false).
bool Register(std::string name, std::unique_ptr<driver::Driver> driver);

// The driver registered under `name`, or nothing.
const driver::Driver* LookupDriver(std::string_view name);

}  // namespace sql

#endif  // PLATFORM_SQL_DRIVER_H_
