// The "postgres" driver: a client of the PostgreSQL frontend/backend
// protocol, version 3, over TCP or a Unix socket, without TLS. It registers
// itself when the program starts (the sql target links this file in whole,
// so the linker keeps it).
//
// Options come from the connection string and the environment as libpq
// takes them (pg_options.h). Each address the host name resolves to is
// tried in turn, and a failure reads like libpq's, one paragraph per address.
// The login speaks trust, cleartext, MD5 and SCRAM-SHA-256 (pg_auth.h); a
// login the server refuses for too many clients (SQLSTATE 53300) is tried
// again after a short, growing pause while the thread's deadline allows.
//
// A server that asked for SCRAM-SHA-256 at the last login to the same
// address, user and database gets the first SCRAM message with the
// start-up message, which saves a round trip (pg_login_memory.h). Should it
// ask for anything else this time, it would take that message for the
// answer and refuse the login, so the connection is dropped unused and the
// login made again the plain way.
//
// Every wait is bounded by the thread's deadline (platform/base/deadline.h),
// and the connect and login also by connect_timeout when it is set.
//
// Each statement runs in one round trip, sent in one write: its first
// execution sends the text to be parsed as the connection's unnamed
// statement together with the parameters; later executions of the same
// statement, while it still holds the unnamed slot, send only the
// parameters. Closing a statement so needs no message at all. Results are
// received whole. Notices from the server are dropped.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/driver.h"
#include "platform/sql/pg_auth.h"
#include "platform/sql/pg_login_memory.h"
#include "platform/sql/pg_options.h"
#include "platform/sql/pg_socket.h"
#include "platform/sql/pg_targets.h"
#include "platform/sql/pg_wire.h"

namespace sql {
namespace {

using pg::Deadline;

// The protocol counts parameters in 16 bits.
constexpr std::size_t kMaxParams = 65535;

// Messages before the login is complete are small; anything longer is refused.
constexpr std::uint32_t kMaxLoginMessage = 64 * 1024;

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

constexpr std::string_view kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.";

// How one login attempt ended.
enum class Outcome { kOk, kNextAddress, kFinal };

// One protocol session on one socket.
class Session {
 public:
  explicit Session(pg::Socket socket) : socket_(std::move(socket)) {}

  // The next message; `limit` caps its length.
  base::Result<pg::Message> Read(Deadline deadline, std::uint32_t limit = pg::kMaxMessage) {
    while (true) {
      auto [message, err] = decoder_.Next(limit);
      if (err) return {{}, err};
      if (message) return {*message, {}};
      std::span<char> space = decoder_.Space(16 * 1024);
      auto [n, readErr] = socket_.ReadSome(space, deadline);
      if (readErr) return {{}, readErr};
      if (n == 0) return {{}, base::Error(std::string(kServerClosed))};
      decoder_.Commit(n);
    }
  }

  base::Error Send(pg::Writer& writer, Deadline deadline) {
    base::Error err = socket_.WriteAll(writer.bytes(), deadline);
    writer.Clear();
    return err;
  }

  // Says goodbye to the server and closes the socket.
  void Goodbye() {
    pg::Writer w;
    w.Terminate();
    socket_.SendAndClose(w.bytes());
  }

  // The session settings the server reported.
  std::string clientEncoding;
  std::string dateStyle;
  // Whether the server's first request for a password was for SCRAM-SHA-256;
  // empty until the server asked for one (or accepted the login without).
  std::optional<bool> askedForScram;

  void NoteParameter(std::string_view body) {
    auto [param, err] = pg::ParseParameterStatus(body);
    if (err) return;
    if (param.first == "client_encoding") clientEncoding = param.second;
    if (param.first == "DateStyle") dateStyle = param.second;
  }

 private:
  pg::Socket socket_;
  pg::Decoder decoder_;
};

// The error of a login: its text, and whether the server said 53300.
struct LoginError {
  base::Error err;
  std::string code;
  bool timeout = false;
  // The first SCRAM message went with the start-up message, but the server
  // asked for something else: the login must be made again the plain way.
  bool guessedWrong = false;
};

base::Error Unexpected(char type, std::string_view when) {
  std::string text = "sql: unexpected message type '";
  text.push_back(type);
  text += "' from the server ";
  text += when;
  return base::Error(std::move(text));
}

base::Error Unsupported(std::string_view method) {
  return base::Error("sql: the server asks for " + std::string(method) +
                     " authentication, which this client does not support");
}

// The error of a login whose first SCRAM message the server did not ask for.
LoginError GuessedWrong() {
  return {base::Error("sql: the server did not ask for SCRAM-SHA-256 this time"), "", false, true};
}

// True when the SASL request `f` offers SCRAM-SHA-256 without channel
// binding; `offered` gets the names of every mechanism offered.
bool OffersPlainScram(pg::Fields& f, std::vector<std::string>& offered) {
  bool plain = false;
  while (auto name = f.CString()) {
    if (name->empty()) break;
    offered.emplace_back(*name);
    plain = plain || *name == "SCRAM-SHA-256";
  }
  return plain;
}

// Answers the server's authentication requests until it accepts or refuses.
// `scram` holds the exchange whose first message went with the start-up
// message, if one did.
LoginError Authenticate(Session& s, const pg::Options& o, std::optional<pg::Scram> scram,
                        Deadline deadline) {
  const bool sentFirst = scram.has_value();
  bool scramVerified = false;
  pg::Writer w;
  while (true) {
    auto [m, err] = s.Read(deadline, kMaxLoginMessage);
    if (err) return {err, "", base::IsTimeout(err)};
    if (m.type == 'E') {
      auto [e, parseErr] = pg::ParseServerError(m.body);
      if (parseErr) return {parseErr, ""};
      std::string text = pg::DefaultText(e);
      if (e.code == "28P01" && !o.passfile.empty()) {
        text += "\npassword retrieved from file \"" + o.passfile + "\"";
      }
      return {base::Error(text), e.code};
    }
    if (m.type == 'N') continue;
    if (m.type != 'R') return {Unexpected(m.type, "during authentication"), ""};
    pg::Fields f(m.body);
    const auto code = f.Int32();
    if (!code) return {base::Error("sql: malformed authentication request"), ""};
    if (!s.askedForScram && *code != 10) {
      s.askedForScram = false;
      if (sentFirst) return GuessedWrong();
    }
    auto needPassword = [&]() -> LoginError {
      return {base::Error("fe_sendauth: no password supplied"), ""};
    };
    switch (*code) {
      case 0:
        if (scram && !scramVerified) {
          return {base::Error("sql: SCRAM authentication failed: the server accepted the login "
                              "without proving it knows the password"),
                  ""};
        }
        return {};
      case 3:
        if (o.password.empty()) return needPassword();
        w.Password(o.password);
        break;
      case 5: {
        const auto salt = f.Bytes(4);
        if (!salt) return {base::Error("sql: malformed MD5 authentication request"), ""};
        if (o.password.empty()) return needPassword();
        w.Password(pg::Md5Password(o.password, o.user, *salt));
        break;
      }
      case 10: {
        std::vector<std::string> offered;
        const bool plain = OffersPlainScram(f, offered);
        s.askedForScram = plain;
        if (sentFirst) {
          if (!plain) return GuessedWrong();
          continue;
        }
        if (!plain) {
          std::string names;
          for (const auto& n : offered) names += (names.empty() ? "" : ", ") + n;
          return {Unsupported("SASL (" + names + ")"), ""};
        }
        if (o.password.empty()) return needPassword();
        scram.emplace(o.password);
        auto [first, firstErr] = scram->ClientFirst();
        if (firstErr) return {firstErr, ""};
        w.SaslInitial("SCRAM-SHA-256", first);
        break;
      }
      case 11: {
        if (!scram) return {Unexpected('R', "(SASL continue without SASL)"), ""};
        auto [final, finalErr] = scram->ClientFinal(f.Rest());
        if (finalErr) return {finalErr, ""};
        w.SaslResponse(final);
        break;
      }
      case 12:
        if (!scram) return {Unexpected('R', "(SASL final without SASL)"), ""};
        if (auto verifyErr = scram->VerifyServerFinal(f.Rest())) return {verifyErr, ""};
        scramVerified = true;
        continue;
      case 2:
        return {Unsupported("Kerberos V5"), ""};
      case 7:
      case 8:
        return {Unsupported("GSSAPI"), ""};
      case 9:
        return {Unsupported("SSPI"), ""};
      default:
        return {Unsupported("method " + std::to_string(*code)), ""};
    }
    if (auto sendErr = s.Send(w, deadline)) return {sendErr, "", base::IsTimeout(sendErr)};
  }
}

// Reads until the server is ready for queries, noting its settings.
LoginError AwaitReady(Session& s, Deadline deadline, std::uint32_t limit) {
  while (true) {
    auto [m, err] = s.Read(deadline, limit);
    if (err) return {err, "", base::IsTimeout(err)};
    switch (m.type) {
      case 'S':
        s.NoteParameter(m.body);
        break;
      case 'K':
      case 'N':
      case 'v':
      case 'C':
        break;
      case 'Z':
        return {};
      case 'E': {
        auto [e, parseErr] = pg::ParseServerError(m.body);
        if (parseErr) return {parseErr, ""};
        return {base::Error(pg::DefaultText(e)), e.code};
      }
      default:
        return {Unexpected(m.type, "while starting the session"), ""};
    }
  }
}

// Timestamps are read in their ISO text form and texts as UTF-8. Both are
// asked for at start-up; only a server that reports otherwise (or nothing)
// gets the settings again by statement.
LoginError CheckSession(Session& s, Deadline deadline) {
  auto good = [&] { return s.clientEncoding == "UTF8" && s.dateStyle.starts_with("ISO"); };
  if (good()) return {};
  pg::Writer w;
  w.Query("SET client_encoding TO 'UTF8'; SET DateStyle TO ISO");
  if (auto err = s.Send(w, deadline)) return {err, ""};
  if (auto e = AwaitReady(s, deadline, pg::kMaxMessage); e.err) return e;
  if (good()) return {};
  return {base::Error("sql: the session is not UTF-8 with ISO dates (client_encoding \"" +
                      s.clientEncoding + "\", DateStyle \"" + s.dateStyle + "\")"),
          ""};
}

// One login on one connected socket; with `scramFirst`, the first SCRAM
// message goes with the start-up message.
LoginError Login(Session& s, const pg::Options& o, bool scramFirst, Deadline deadline) {
  std::vector<std::pair<std::string_view, std::string_view>> params = {{"user", o.user},
                                                                       {"database", o.dbname}};
  if (!o.applicationName.empty()) params.emplace_back("application_name", o.applicationName);
  if (!o.options.empty()) params.emplace_back("options", o.options);
  params.emplace_back("client_encoding", "UTF8");
  params.emplace_back("DateStyle", o.dateStyle);
  if (!o.timeZone.empty()) params.emplace_back("TimeZone", o.timeZone);
  pg::Writer w;
  w.Startup(params);
  std::optional<pg::Scram> scram;
  if (scramFirst) {
    scram.emplace(o.password);
    auto [first, firstErr] = scram->ClientFirst();
    if (firstErr) return {firstErr, ""};
    w.SaslInitial("SCRAM-SHA-256", first);
  }
  if (auto err = s.Send(w, deadline)) return {err, "", base::IsTimeout(err)};
  if (auto e = Authenticate(s, o, std::move(scram), deadline); e.err) return e;
  if (auto e = AwaitReady(s, deadline, kMaxLoginMessage); e.err) return e;
  return CheckSession(s, deadline);
}

// The servers that asked for SCRAM-SHA-256 at their last login. Shared by
// every connection of the process, as the salted passwords are; a few
// dozen servers are more than a site talks to.
pg::ScramMemory& Scrams() {
  static pg::ScramMemory memory(64);
  return memory;
}

// A connection to one address and a login on it: `connectErr` when the
// connection itself failed, else the session and how its login ended.
struct Attempt {
  std::unique_ptr<Session> session;
  base::Error connectErr;
  LoginError loginErr;
};

Attempt ConnectAndLogin(const pg::Options& o, const pg::Target& t, bool scramFirst,
                        Deadline deadline) {
  auto [socket, err] =
      pg::Socket::Connect(reinterpret_cast<const sockaddr*>(&t.address), t.size, deadline);
  if (err) return {nullptr, err, {}};
  auto session = std::make_unique<Session>(std::move(socket));
  LoginError e = Login(*session, o, scramFirst, deadline);
  return {std::move(session), {}, std::move(e)};
}

// Logs in at `t`, sending the first SCRAM message early when its server
// asked for SCRAM-SHA-256 last time, and once more the plain way when it no
// longer does.
Attempt LogIn(const pg::Options& o, const pg::Target& t, Deadline deadline) {
  const std::string key = o.password.empty() ? std::string() : pg::LoginKey(t, o);
  const bool scramFirst = !key.empty() && Scrams().Expects(key);
  Attempt a = ConnectAndLogin(o, t, scramFirst, deadline);
  if (a.loginErr.guessedWrong) {
    a.session->Goodbye();
    a = ConnectAndLogin(o, t, false, deadline);
  }
  if (!key.empty() && a.session && a.session->askedForScram) {
    Scrams().Note(key, *a.session->askedForScram);
  }
  return a;
}

// Tries each address in turn, as libpq does: a failure to connect or a
// timeout moves on to the next, a refusal by the server ends the attempt.
base::Result<std::unique_ptr<Session>> ConnectOnce(const pg::Options& o, const pg::Targets& targets,
                                                   std::string& code) {
  std::string text;
  for (const pg::Target& t : targets) {
    Deadline deadline = base::CurrentDeadline();
    if (o.connectTimeout) {
      deadline = std::min(deadline, base::DeadlineClock::now() + *o.connectTimeout);
    }
    Attempt a = LogIn(o, t, deadline);
    if (const base::Error& err = a.connectErr) {
      text += t.prefix + err.message();
      if (!base::IsTimeout(err)) text += t.hint;
      text += "\n";
      continue;
    }
    LoginError& e = a.loginErr;
    if (!e.err) return {std::move(a.session), {}};
    a.session->Goodbye();
    text += t.prefix + e.err.message() + "\n";
    code = e.code;
    if (!e.timeout) break;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {nullptr, base::Error(text)};
}

base::Result<std::unique_ptr<Session>> Connect(const pg::Options& o) {
  auto [targets, err] = pg::ResolveTargets(o);
  if (err) return {nullptr, err};
  auto pause = std::chrono::milliseconds(2);
  while (true) {
    std::string code;
    auto result = ConnectOnce(o, *targets, code);
    const Deadline deadline = base::CurrentDeadline();
    // Too many clients: wait for one to leave while the deadline allows.
    if (!result.err || code != "53300" || deadline == base::kNoDeadline ||
        base::DeadlineClock::now() + pause >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

class PgRows final : public driver::Rows {
 public:
  PgRows(std::vector<pg::Column> columns, std::string data, std::vector<pg::Cell> cells)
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
    const pg::Cell& c = row_cells_[i];
    if (c.length < 0) return std::nullopt;
    return std::string_view(data_.data() + c.offset, static_cast<std::size_t>(c.length));
  }

 private:
  std::vector<pg::Column> columns_;
  std::string data_;
  std::vector<pg::Cell> cells_;
  std::int64_t row_ = -1;
  std::int64_t rows_ = 0;
  const pg::Cell* row_cells_ = nullptr;  // the current row's cells; null off the rows
};

// The sizes of a thread's last result, from which the next one reserves its
// storage rather than growing it by doubling (each step a fresh block and a
// copy). Capped, because the reservation lives as long as the rows and every
// worker holds one.
struct ResultSizes {
  static constexpr std::size_t kCap = 256 * 1024;
  std::size_t data = 0;
  std::size_t cells = 0;

  void Reserve(std::string& d, std::vector<pg::Cell>& c) const {
    d.reserve(data);
    c.reserve(cells);
  }
  void Note(const std::string& d, const std::vector<pg::Cell>& c) {
    data = std::min(d.size(), kCap);
    cells = std::min(c.size(), kCap / sizeof(pg::Cell));
  }
};

thread_local ResultSizes lastResult;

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
  explicit PgConn(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  ~PgConn() override { Close(); }

  base::Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
    if (HasNul(query)) return {nullptr, base::Error("sql: statement text holds a NUL byte")};
    std::lock_guard lock(mu_);
    if (session_ == nullptr) return {nullptr, Closed()};
    return {std::make_unique<PgStmt>(*this, next_id_++, std::string(query)), {}};
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (session_ != nullptr && !broken_) session_->Goodbye();
    session_.reset();
    return {};
  }

  // Runs statement `id`, parsing `query` first unless it still holds the
  // unnamed statement.
  base::Result<std::unique_ptr<driver::Rows>> Run(std::uint64_t id, const std::string& query,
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
    pg::Writer w;
    if (unnamed_owner_ != id) w.Parse(query);
    w.Bind(args);
    w.DescribePortal();
    w.Execute();
    w.Sync();
    unnamed_owner_ = 0;
    if (auto err = session_->Send(w, deadline)) return {nullptr, Break(err)};

    std::vector<pg::Column> columns;
    bool described = false;
    std::string data;
    std::vector<pg::Cell> cells;
    lastResult.Reserve(data, cells);
    base::Error serverErr;
    while (true) {
      auto [m, err] = session_->Read(deadline);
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
          described = true;
          break;
        case 'S':
          session_->NoteParameter(m.body);
          break;
        case 'T': {
          auto [parsed, parseErr] = pg::ParseRowDescription(m.body);
          if (parseErr) return {nullptr, Break(parseErr)};
          columns = std::move(parsed);
          described = true;
          break;
        }
        case 'D': {
          if (!described) return {nullptr, Break(Unexpected('D', "before the row description"))};
          if (auto rowErr = pg::ParseDataRow(m.body, columns.size(), data.size(), cells)) {
            return {nullptr, Break(rowErr)};
          }
          data.append(m.body);
          break;
        }
        case 'E': {
          auto [e, parseErr] = pg::ParseServerError(m.body);
          if (parseErr) return {nullptr, Break(parseErr)};
          const base::Error text(pg::TerseText(e));
          if (e.severity == "FATAL" || e.severity == "PANIC") return {nullptr, Break(text)};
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

  // One exchange at a time: a handle may be shared by threads.
  std::mutex mu_;
  std::unique_ptr<Session> session_;
  bool broken_ = false;
  base::Error broken_err_;
  std::uint64_t next_id_ = 1;
  std::uint64_t unnamed_owner_ = 0;  // the statement parsed as the unnamed one; 0: none
};

base::Result<std::unique_ptr<driver::Rows>> PgStmt::Query(std::span<const std::string_view> args) {
  return conn_.Run(id_, query_, args);
}

class PostgresDriver final : public driver::Driver {
 public:
  base::Result<std::unique_ptr<driver::Conn>> Open(const std::string& connString) const override {
    if (HasNul(connString)) {
      return {nullptr, base::Error("sql: connection string holds a NUL byte")};
    }
    auto [options, err] = pg::ResolveOptions(connString);
    if (err) return {nullptr, err};
    auto [session, connectErr] = Connect(options);
    if (connectErr) return {nullptr, connectErr};
    return {std::make_unique<PgConn>(std::move(session)), {}};
  }
};

[[maybe_unused]] const bool registered = Register("postgres", std::make_unique<PostgresDriver>());

}  // namespace
}  // namespace sql
