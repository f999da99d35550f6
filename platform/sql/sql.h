// A small SQL access layer: handles made from a driver name and a connection
// string, prepared statements with text parameters, rows read with a typed
// Scan. Drivers register themselves under a name (see driver.h); the
// PostgreSQL driver, a client of the protocol of its own, is "postgres".
//
//   auto [store, err] = sql::Open("postgres", "host=localhost dbname=news");
//   auto [stmt, err2] = store.Prepare("select id, title from articles where id = $1");
//   std::int64_t id;
//   std::string title;
//   base::Error err3 = stmt.QueryRow(42).Scan(id, title);
//
// A handle opens at most one connection, at the first Prepare, and closes it
// at Close (or the destructor); its statements share ownership of it, so one
// left open never dangles. Statements and rows close themselves when they go
// out of scope. Nothing here throws.
#ifndef PLATFORM_SQL_SQL_H_
#define PLATFORM_SQL_SQL_H_

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/html.h"
#include "platform/base/time.h"

namespace sql {

namespace driver {
class Driver;
class Conn;
class Stmt;
class Rows;
}  // namespace driver

// The text of the error that QueryRow(...).Scan(...) returns when no row matched.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";

// The error that QueryRow(...).Scan(...) returns when no row matched: text
// kNoRows, kind base::ErrorKind::kNotFound (base::IsNotFound is true of it).
base::Error ErrNoRows();

// One statement parameter, always sent as text with no declared type, so the
// server infers its type from where it stands in the statement.
class Arg {
 public:
  // A text parameter; it refers to `text`, which must outlive the call.
  Arg(std::string_view text) : text_(text) {}
  Arg(const std::string& text) : text_(text) {}
  Arg(const char* text) : text_(text) {}

  // An integer parameter, written in decimal.
  template <typename I>
  requires std::integral<I> &&(!std::same_as<I, bool>)&&(!std::same_as<I, char>)Arg(I value) {
    if constexpr (std::is_signed_v<I>) {
      SetInteger(static_cast<std::int64_t>(value));
    } else {
      SetUnsigned(static_cast<std::uint64_t>(value));
    }
  }

  // A date parameter, written as 2021-03-09.
  Arg(const base::Date& date);

  // The parameter's text.
  std::string_view text() const { return inline_ ? std::string_view(digits_, size_) : text_; }

 private:
  void SetInteger(std::int64_t value);
  void SetUnsigned(std::uint64_t value);

  std::string_view text_;
  bool inline_ = false;
  unsigned char size_ = 0;
  char digits_[24] = {};
};

// Where Scan stores one column.
using Dest = std::variant<std::int64_t*, std::string*, base::Time*, base::HTML*>;

// The rows of one query, read one at a time:
//
//   while (rows.Next()) { if (auto err = rows.Scan(id, title)) return err; }
class Rows {
 public:
  // No rows: Next() is false at once.
  Rows();
  explicit Rows(std::unique_ptr<driver::Rows> rows);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false when there is none or the rows are closed.
  bool Next();

  // Reads the current row's columns, in order, into `dest`: integer columns
  // into std::int64_t, any column into std::string or base::HTML (its text),
  // a timestamp into base::Time with the UTC offset it was sent with. A NULL,
  // a value that does not fit or malformed text gives an error naming the
  // column; the columns before it are stored.
  template <typename... T>
  base::Error Scan(T&... dest) {
    std::array<Dest, sizeof...(T)> dests{Dest(&dest)...};
    return ScanInto(dests);
  }

  // The names of the columns.
  std::vector<std::string> Columns() const;

  // The number of rows Next() has yet to move to, or -1 when the driver
  // cannot tell without reading them (and 0 once the rows are closed).
  std::int64_t Remaining() const;

  // Releases the rows; Next() is false afterwards. Safe to call twice.
  base::Error Close();

 private:
  friend class Row;
  base::Error ScanInto(std::span<const Dest> dests);

  std::unique_ptr<driver::Rows> rows_;
  bool on_row_ = false;
};

// The outcome of QueryRow: the error of the query, or its first row.
class Row {
 public:
  Row(Rows rows, base::Error err) : rows_(std::move(rows)), err_(std::move(err)) {}

  // Scans the first row like Rows::Scan and closes the rows. Returns the
  // query's error if it failed, and ErrNoRows() when it found no row.
  template <typename... T>
  base::Error Scan(T&... dest) {
    std::array<Dest, sizeof...(T)> dests{Dest(&dest)...};
    return ScanInto(dests);
  }

 private:
  base::Error ScanInto(std::span<const Dest> dests);

  Rows rows_;
  base::Error err_;
};

// A prepared statement of one handle. It shares ownership of the handle's
// connection, so it may outlive the handle: after the handle is closed or
// destroyed the statement stays safe to use and to destroy (its queries get
// the driver's error for a closed connection), and the connection's memory goes with the last
// statement that holds it.
class Stmt {
 public:
  // A closed statement.
  Stmt();
  Stmt(std::shared_ptr<driver::Conn> conn, std::unique_ptr<driver::Stmt> stmt);
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  // Runs the statement with the given parameters ($1, $2, ... in order).
  template <typename... A>
  base::Result<Rows> Query(const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return QueryArgs(list);
  }

  // Runs the statement for a single row; see Row::Scan.
  template <typename... A>
  Row QueryRow(const A&... args) {
    auto [rows, err] = Query(args...);
    return Row(std::move(rows), std::move(err));
  }

  // Runs the statement with parameters given as a list.
  base::Result<Rows> QueryArgs(std::span<const Arg> args);

  // Closes the statement. Safe to call twice.
  base::Error Close();

 private:
  // Declared first so that the statement is closed before its connection.
  std::shared_ptr<driver::Conn> conn_;
  std::unique_ptr<driver::Stmt> stmt_;
};

// A database handle: a driver, a connection string and the connection it
// opens when a statement first needs one. It may be used from several
// threads; its one connection serves one exchange at a time.
class DB {
 public:
  // A closed handle.
  DB();
  DB(const driver::Driver* driver, std::string connString);
  DB(DB&&) noexcept;
  DB& operator=(DB&&) noexcept;
  ~DB();

  // Prepares `query` on the handle's connection, opening it first if needed;
  // a failure to connect is reported here. The server parses the statement
  // together with its first execution, in the same round trip, so a
  // statement it rejects reports that from the first Query. A driver may
  // end the login with the first execution too (see
  // driver::Driver::OpenForStatement): a refusal the server sends only at
  // the end of the login, such as a wrong password, then comes from the
  // first Query.
  base::Result<Stmt> Prepare(std::string_view query);

  // Prepares and runs a statement that returns no rows of interest.
  template <typename... A>
  base::Error Exec(std::string_view query, const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return ExecArgs(query, list);
  }

  // Exec with parameters given as a list.
  base::Error ExecArgs(std::string_view query, std::span<const Arg> args);

  // Closes the connection, if one was opened; later calls fail. Safe to call twice.
  base::Error Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A handle for the named driver and connection string. Only checks that the
// driver is registered: nothing is sent until the first statement.
base::Result<DB> Open(std::string_view driverName, std::string connString);

}  // namespace sql

#endif  // PLATFORM_SQL_SQL_H_
