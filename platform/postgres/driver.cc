// The "postgres" driver: a client of the PostgreSQL frontend/backend
// protocol, version 3, over TCP or a Unix socket, without TLS. It registers
// itself with platform/sql when the program starts (the postgres target
// links this file in whole, so the linker keeps it).
//
// Options come from the connection string and the environment as libpq
// takes them (options.h). The login (login.h) speaks trust, cleartext, MD5
// and SCRAM-SHA-256 (auth.h), and believes nothing the server has not
// proved.
//
// Every wait is bounded by the thread's deadline (platform/base/deadline.h),
// and the connect and login also by connect_timeout when it is set.
//
// A handle's connection (Driver::OpenForStatement) keeps a SCRAM login's
// client-final until its first statement, and sends both in one write,
// which saves a round trip; the statement's results are read only after
// the server's signature has been verified, and an error of the login's end
// reads as a failure to connect does.
//
// Each statement runs in one round trip, sent in one write: its first
// execution sends the text to be parsed as the connection's unnamed
// statement together with the parameters; later executions of the same
// statement, while it still holds the unnamed slot, send only the
// parameters. Closing a statement so needs no message at all. Results are
// received whole. Notices from the server are dropped.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/postgres/login.h"
#include "platform/postgres/options.h"
#include "platform/postgres/postgres.h"
#include "platform/postgres/session.h"
#include "platform/postgres/wire.h"
#include "platform/sql/driver.h"

namespace postgres {
namespace {

// The protocol counts parameters in 16 bits.
constexpr std::size_t kMaxParams = 65535;

// The most one result may hold, its rows' bytes and their index together:
// a page is built from one or two results, so this bounds what a page's
// database rows cost however many rows the server sends. A hundred times
// the rows of a busy day's home page.
constexpr std::uint32_t kMaxResult = 16u << 20;

base::Error TooLarge() {
  return base::Error("sql: result too large: its rows take more than " +
                     std::to_string(kMaxResult >> 20) +
                     " MiB, the most this client holds for one query");
}

base::Error DescribedTwice() {
  return base::Error("sql: the server described the result of one query twice");
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

class PgRows final : public sql::driver::Rows {
 public:
  PgRows(std::vector<Column> columns, std::string data, std::vector<Cell> cells)
      : columns_(std::move(columns)), data_(std::move(data)), cells_(std::move(cells)) {
    rows_ = columns_.empty() ? 0 : static_cast<std::int64_t>(cells_.size() / columns_.size());
  }

  int Columns() const override { return static_cast<int>(columns_.size()); }

  std::string_view ColumnName(int i) const override {
    if (i < 0 || i >= Columns()) return {};
    return columns_[static_cast<std::size_t>(i)].name;
  }

  bool Next() override {
    if (row_ < rows_) ++row_;
    row_cells_ =
        row_ < rows_ ? cells_.data() + static_cast<std::size_t>(row_) * columns_.size() : nullptr;
    return row_cells_ != nullptr;
  }

  std::int64_t Remaining() const override { return rows_ - std::min(row_ + 1, rows_); }

  std::optional<std::string_view> Value(int i) const override {
    if (row_cells_ == nullptr || i < 0 || i >= Columns()) return std::nullopt;
    const Cell& c = row_cells_[i];
    if (c.length < 0) return std::nullopt;
    return std::string_view(data_.data() + c.offset, static_cast<std::size_t>(c.length));
  }

 private:
  std::vector<Column> columns_;
  std::string data_;
  std::vector<Cell> cells_;
  std::int64_t row_ = -1;
  std::int64_t rows_ = 0;
  const Cell* row_cells_ = nullptr;  // the current row's cells; null off the rows
};

// The sizes of a thread's last result, from which the next one reserves its
// storage rather than growing it by doubling (each step a fresh block and a
// copy). Capped, because the reservation lives as long as the rows and every
// worker holds one.
struct ResultSizes {
  static constexpr std::size_t kCap = 256 * 1024;
  std::size_t data = 0;
  std::size_t cells = 0;

  void Reserve(std::string& d, std::vector<Cell>& c) const {
    d.reserve(data);
    c.reserve(cells);
  }
  void Note(const std::string& d, const std::vector<Cell>& c) {
    data = std::min(d.size(), kCap);
    cells = std::min(c.size(), kCap / sizeof(Cell));
  }
};

thread_local ResultSizes lastResult;

class PgConn;

class PgStmt final : public sql::driver::Stmt {
 public:
  PgStmt(PgConn& conn, std::uint64_t id, std::string query)
      : conn_(conn), id_(id), query_(std::move(query)) {}

  base::Result<std::unique_ptr<sql::driver::Rows>> Query(
      std::span<const std::string_view> args) override;

 private:
  PgConn& conn_;
  std::uint64_t id_;
  std::string query_;
};

class PgConn final : public sql::driver::Conn {
 public:
  explicit PgConn(Options options) : options_(std::move(options)) {}
  ~PgConn() override { Close(); }

  // Connects and logs in; with `deferFinal`, a SCRAM login sends its
  // client-final with the first statement.
  base::Error Connect(bool deferFinal) {
    auto [connected, err] = ConnectSession(options_, deferFinal);
    if (err) return err;
    session_ = std::move(connected.session);
    pending_ = std::move(connected.pending);
    failurePrefix_ = std::move(connected.failurePrefix);
    return {};
  }

  base::Result<std::unique_ptr<sql::driver::Stmt>> Prepare(std::string_view query) override {
    if (HasNul(query)) return {nullptr, base::Error("sql: statement text holds a NUL byte")};
    std::lock_guard lock(mu_);
    if (session_ == nullptr) return {nullptr, Closed()};
    return {std::make_unique<PgStmt>(*this, next_id_++, std::string(query)), {}};
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (session_ != nullptr && !broken_) {
      // A login still waiting for its last message is ended with it, so
      // that the server sees a client that leaves, not one that gave up.
      session_->Goodbye(pending_ ? std::move(pending_->unsent()) : Writer());
    }
    pending_.reset();
    session_.reset();
    return {};
  }

  // Runs statement `id`, parsing `query` first unless it still holds the
  // unnamed statement.
  base::Result<std::unique_ptr<sql::driver::Rows>> Run(std::uint64_t id, const std::string& query,
                                                       std::span<const std::string_view> args) {
    if (args.size() > kMaxParams) return {nullptr, base::Error("sql: too many parameters")};
    std::size_t total = query.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (HasNul(args[i])) {
        return {nullptr, base::Error("sql: parameter $" + std::to_string(i + 1) +
                                     " holds a NUL byte, which PostgreSQL text cannot carry")};
      }
      total += args[i].size() + 4;
    }
    if (total > (1u << 30)) return {nullptr, base::Error("sql: parameters too large")};

    std::lock_guard lock(mu_);
    if (session_ == nullptr) return {nullptr, Closed()};
    if (broken_) return {nullptr, broken_err_};
    const Deadline deadline = base::CurrentDeadline();
    const Statement statement{id, query, args};
    if (pending_) {
      if (auto err = FinishLogin(statement, deadline)) return {nullptr, Break(err)};
    } else if (auto err = Send(statement, deadline)) {
      return {nullptr, Break(err)};
    }
    return Receive(id, deadline);
  }

 private:
  // A statement's execution as Run was asked for it.
  struct Statement {
    std::uint64_t id;
    const std::string& query;
    std::span<const std::string_view> args;
  };

  // Writes the messages that run `s` after what `w` holds.
  void Append(Writer& w, const Statement& s) {
    if (unnamed_owner_ != s.id) w.Parse(s.query);
    w.Bind(s.args);
    w.DescribePortal();
    w.Execute();
    w.Sync();
    unnamed_owner_ = 0;
  }

  base::Error Send(const Statement& s, Deadline deadline) {
    Writer w;
    Append(w, s);
    return session_->Send(w, deadline);
  }

  // Sends the login's client-final and the first statement in one write,
  // then concludes the login: the statement's results are read only after
  // the server's signature has been verified. An error is the login's, in
  // the words a failure to connect has.
  base::Error FinishLogin(const Statement& s, Deadline deadline) {
    const std::unique_ptr<PendingLogin> pending = std::move(pending_);
    const Deadline loginDeadline = LoginDeadline(options_);
    Append(pending->unsent(), s);
    LoginError e;
    if (auto err = session_->Send(pending->unsent(), loginDeadline)) {
      e = {err, "", base::IsTimeout(err)};
    } else {
      e = pending->Finish(loginDeadline);
    }
    // Too many connections for the role, which the server tells after the
    // login: a new connection waits for one to leave, as any login does.
    if (e.err && e.code == "53300") return Reconnect(s, deadline);
    if (e.err) return base::Error(failurePrefix_ + e.err.message());
    if (Usable(*session_)) return {};
    // The statement ran in a session that reads no ISO dates or UTF-8: its
    // result is dropped, the session set right and the statement sent again.
    if (auto err = Drain(deadline)) return err;
    if (LoginError fix = CheckSession(*session_, loginDeadline); fix.err) {
      return base::Error(failurePrefix_ + fix.err.message());
    }
    return Send(s, deadline);
  }

  base::Error Reconnect(const Statement& s, Deadline deadline) {
    session_.reset();
    auto [connected, err] = ConnectSession(options_, false);
    if (err) return err;
    session_ = std::move(connected.session);
    return Send(s, deadline);
  }

  // Reads up to the next ReadyForQuery, keeping nothing.
  base::Error Drain(Deadline deadline) {
    while (true) {
      auto [m, err] = session_->Read(deadline, kMaxResult);
      if (err) return err;
      if (m.type == 'Z') return {};
    }
  }

  // The result of statement `id`, sent.
  base::Result<std::unique_ptr<sql::driver::Rows>> Receive(std::uint64_t id, Deadline deadline) {
    std::vector<Column> columns;
    // The result is described once, by a RowDescription or a NoData, and
    // its rows come after a RowDescription only, each with its columns.
    enum { kUndescribed, kNoData, kRows } description = kUndescribed;
    std::string data;
    std::vector<Cell> cells;
    lastResult.Reserve(data, cells);
    base::Error serverErr;
    while (true) {
      auto [m, err] = session_->Read(deadline, kMaxResult);
      if (err) return {nullptr, Break(err)};
      switch (m.type) {
        case '1':
        case '2':
        case 'C':
        case 'I':
        case 's':
        case 'N':
        case 'A':
          break;
        case 'n':
          if (description != kUndescribed) return {nullptr, Break(DescribedTwice())};
          description = kNoData;
          break;
        case 'S':
          session_->NoteParameter(m.body);
          break;
        case 'T': {
          if (description != kUndescribed) return {nullptr, Break(DescribedTwice())};
          auto [parsed, parseErr] = ParseRowDescription(m.body);
          if (parseErr) return {nullptr, Break(parseErr)};
          columns = std::move(parsed);
          description = kRows;
          break;
        }
        case 'D': {
          if (description != kRows) {
            return {nullptr, Break(Unexpected('D', "before the row description"))};
          }
          const std::size_t held =
              data.size() + m.body.size() + (cells.size() + columns.size()) * sizeof(Cell);
          if (held > kMaxResult) return {nullptr, Break(TooLarge())};
          if (auto rowErr = ParseDataRow(m.body, columns.size(), data.size(), cells)) {
            return {nullptr, Break(rowErr)};
          }
          data.append(m.body);
          break;
        }
        case 'E': {
          auto [e, parseErr] = ParseServerError(m.body);
          if (parseErr) return {nullptr, Break(parseErr)};
          const base::Error text(TerseText(e));
          if (EndsSession(e)) return {nullptr, Break(text)};
          if (!serverErr) serverErr = text;
          break;
        }
        case 'Z':
          if (serverErr) return {nullptr, serverErr};
          unnamed_owner_ = id;
          lastResult.Note(data, cells);
          return {std::make_unique<PgRows>(std::move(columns), std::move(data), std::move(cells)),
                  {}};
        default:
          return {nullptr, Break(Unexpected(m.type, "during a query"))};
      }
    }
  }

 private:
  static base::Error Closed() { return base::Error("sql: database is closed"); }

  // Marks the connection unusable after `err`, which is returned.
  base::Error Break(base::Error err) {
    if (base::IsTimeout(err)) {
      err = base::Error(base::ErrorKind::kTimeout,
                        "sql: the database server did not answer in time (timeout expired)");
    }
    broken_ = true;
    broken_err_ = err;
    return err;
  }

  const Options options_;
  // One exchange at a time: a handle may be shared by threads.
  std::mutex mu_;
  std::unique_ptr<Session> session_;
  // A login whose client-final waits for the first statement; it refers to
  // session_ and options_, so it is declared after them and goes first.
  std::unique_ptr<PendingLogin> pending_;
  std::string failurePrefix_;  // what an error of the pending login's end is written after
  bool broken_ = false;
  base::Error broken_err_;
  std::uint64_t next_id_ = 1;
  std::uint64_t unnamed_owner_ = 0;  // the statement parsed as the unnamed one; 0: none
};

base::Result<std::unique_ptr<sql::driver::Rows>> PgStmt::Query(
    std::span<const std::string_view> args) {
  return conn_.Run(id_, query_, args);
}

class PostgresDriver final : public sql::driver::Driver {
 public:
  base::Result<std::unique_ptr<sql::driver::Conn>> Open(
      const std::string& connString) const override {
    return OpenConn(connString, false);
  }

  // A SCRAM login sends its client-final with the first statement.
  base::Result<std::unique_ptr<sql::driver::Conn>> OpenForStatement(
      const std::string& connString) const override {
    return OpenConn(connString, true);
  }

 private:
  static base::Result<std::unique_ptr<sql::driver::Conn>> OpenConn(const std::string& connString,
                                                                   bool deferFinal) {
    if (HasNul(connString)) {
      return {nullptr, base::Error("sql: connection string holds a NUL byte")};
    }
    auto [options, err] = ResolveOptions(connString);
    if (err) return {nullptr, err};
    auto conn = std::make_unique<PgConn>(std::move(options));
    if (auto connectErr = conn->Connect(deferFinal)) return {nullptr, connectErr};
    return {std::move(conn), {}};
  }
};

[[maybe_unused]] const bool registered =
    sql::Register(std::string(kDriverName), std::make_unique<PostgresDriver>());

}  // namespace
}  // namespace postgres
