// The "postgres" driver, on libpq. It registers itself when the program
// starts (the sql target links this file in whole, so the linker keeps it).
//
// Each statement runs in one round trip: its first execution sends the text
// to be parsed as the connection's unnamed statement together with the
// parameters; later executions of the same statement, while it still holds
// the unnamed slot, send only the parameters. Closing a statement so needs
// no message at all. Results are received whole.
#include <libpq-fe.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sql/driver.h"

namespace sql {
namespace {

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;

struct ResultCloser {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

struct MemFreer {
  void operator()(char* p) const { PQfreemem(p); }
};

// The protocol counts parameters in 16 bits.
constexpr std::size_t kMaxParams = 65535;

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// libpq ends its messages with a line feed.
std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

base::Error ConnError(const PGconn* conn) { return base::Error(Trimmed(PQerrorMessage(conn))); }

// The server's message in libpq's one-line form, "ERROR:  relation ... does
// not exist", or libpq's own message when the failure was on its side.
base::Error ResultError(const PGconn* conn, const PGresult* res) {
  if (res == nullptr) return ConnError(conn);
  const std::unique_ptr<char, MemFreer> text(
      PQresultVerboseErrorMessage(res, PQERRORS_TERSE, PQSHOW_CONTEXT_NEVER));
  if (text == nullptr) return base::Error("sql: out of memory");
  return base::Error(Trimmed(text.get()));
}

class PgRows final : public driver::Rows {
 public:
  explicit PgRows(ResultPtr res)
      : res_(std::move(res)), rows_(PQntuples(res_.get())), columns_(PQnfields(res_.get())) {}

  int Columns() const override { return columns_; }

  std::string_view ColumnName(int i) const override {
    const char* name = PQfname(res_.get(), i);
    return name == nullptr ? std::string_view() : std::string_view(name);
  }

  bool Next() override {
    if (row_ < rows_) ++row_;
    return row_ < rows_;
  }

  std::optional<std::string_view> Value(int i) const override {
    if (row_ < 0 || row_ >= rows_ || i < 0 || i >= columns_) return std::nullopt;
    if (PQgetisnull(res_.get(), row_, i)) return std::nullopt;
    return std::string_view(PQgetvalue(res_.get(), row_, i),
                            static_cast<std::size_t>(PQgetlength(res_.get(), row_, i)));
  }

 private:
  ResultPtr res_;
  int row_ = -1;
  int rows_;
  int columns_;
};

class PgConn;

class PgStmt final : public driver::Stmt {
 public:
  PgStmt(PgConn& conn, std::uint64_t id, std::string query)
      : conn_(conn), id_(id), query_(std::move(query)) {}

  base::Result<std::unique_ptr<driver::Rows>> Query(
      std::span<const std::string_view> args) override;

 private:
  PgConn& conn_;
  std::uint64_t id_;
  std::string query_;
};

class PgConn final : public driver::Conn {
 public:
  explicit PgConn(ConnPtr conn) : conn_(std::move(conn)) {}

  base::Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
    if (HasNul(query)) return {nullptr, base::Error("sql: statement text holds a NUL byte")};
    std::lock_guard lock(mu_);
    if (conn_ == nullptr) return {nullptr, Closed()};
    return {std::make_unique<PgStmt>(*this, next_id_++, std::string(query)), {}};
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    conn_.reset();
    return {};
  }

  // Runs statement `id`, parsing `query` first unless it still holds the
  // unnamed statement.
  base::Result<std::unique_ptr<driver::Rows>> Run(std::uint64_t id, const std::string& query,
                                                  std::span<const std::string_view> args) {
    if (args.size() > kMaxParams) return {nullptr, base::Error("sql: too many parameters")};
    for (std::size_t i = 0; i < args.size(); ++i) {
      // libpq takes text parameters as C strings and would cut them there.
      if (HasNul(args[i])) {
        return {nullptr, base::Error("sql: parameter $" + std::to_string(i + 1) +
                                     " holds a NUL byte, which PostgreSQL text cannot carry")};
      }
    }
    std::string buffer;
    std::vector<const char*> values = Terminated(args, buffer);
    const int count = static_cast<int>(args.size());

    std::lock_guard lock(mu_);
    if (conn_ == nullptr) return {nullptr, Closed()};
    ResultPtr res(unnamed_owner_ == id
                      ? PQexecPrepared(conn_.get(), "", count, values.data(), nullptr, nullptr, 0)
                      : PQexecParams(conn_.get(), query.c_str(), count, nullptr, values.data(),
                                     nullptr, nullptr, 0));
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      unnamed_owner_ = id;
      return {std::make_unique<PgRows>(std::move(res)), {}};
    }
    unnamed_owner_ = 0;
    if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR ||
        status == PGRES_BAD_RESPONSE) {
      return {nullptr, ResultError(conn_.get(), res.get())};
    }
    return {nullptr, base::Error(std::string("sql: unsupported result ") + PQresStatus(status))};
  }

 private:
  static base::Error Closed() { return base::Error("sql: database is closed"); }

  // The parameters copied into `buffer`, each ended by a NUL, and pointers to them.
  static std::vector<const char*> Terminated(std::span<const std::string_view> args,
                                             std::string& buffer) {
    std::size_t size = 0;
    for (const std::string_view arg : args) size += arg.size() + 1;
    buffer.reserve(size);  // no reallocation below, so the pointers stay valid
    std::vector<const char*> values;
    values.reserve(args.size());
    for (const std::string_view arg : args) {
      values.push_back(buffer.data() + buffer.size());
      buffer.append(arg);
      buffer.push_back('\0');
    }
    return values;
  }

  // One exchange at a time: libpq connections are not for concurrent use,
  // and a handle may be shared by threads.
  std::mutex mu_;
  ConnPtr conn_;
  std::uint64_t next_id_ = 1;
  std::uint64_t unnamed_owner_ = 0;  // the statement parsed as the unnamed one; 0: none
};

base::Result<std::unique_ptr<driver::Rows>> PgStmt::Query(std::span<const std::string_view> args) {
  return conn_.Run(id_, query_, args);
}

// Timestamps are read in their ISO text form, which DateStyle decides, and
// texts are taken as UTF-8. The server reports both settings when the
// session starts, so the usual case costs nothing; only a session that
// PGDATESTYLE, PGOPTIONS or PGCLIENTENCODING set otherwise is changed.
base::Error SetUpSession(PGconn* conn) {
  const char* dateStyle = PQparameterStatus(conn, "DateStyle");
  if (dateStyle == nullptr || !std::string_view(dateStyle).starts_with("ISO")) {
    const ResultPtr res(PQexec(conn, "SET DateStyle TO ISO"));
    if (res == nullptr || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      return ResultError(conn, res.get());
    }
  }
  const char* encoding = PQparameterStatus(conn, "client_encoding");
  if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
    if (PQsetClientEncoding(conn, "UTF8") != 0) return ConnError(conn);
  }
  return {};
}

class PostgresDriver final : public driver::Driver {
 public:
  base::Result<std::unique_ptr<driver::Conn>> Open(const std::string& connString) const override {
    if (HasNul(connString))
      return {nullptr, base::Error("sql: connection string holds a NUL byte")};
    ConnPtr conn(PQconnectdb(connString.c_str()));
    if (conn == nullptr) return {nullptr, base::Error("sql: out of memory")};
    if (PQstatus(conn.get()) != CONNECTION_OK) return {nullptr, ConnError(conn.get())};
    if (auto err = SetUpSession(conn.get())) return {nullptr, err};
    return {std::make_unique<PgConn>(std::move(conn)), {}};
  }
};

[[maybe_unused]] const bool registered = Register("postgres", std::make_unique<PostgresDriver>());

}  // namespace
}  // namespace sql
