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
// The login believes nothing the server has not proved. Once SCRAM-SHA-256
// has begun, only its next step is answered; an AuthenticationOk before the
// server's signature was verified ends the login. A server that proved SCRAM
// at an earlier login to the same address, user and database is pinned to
// it (pg_login_memory.h): it gets the first SCRAM message with the start-up
// message, which saves a round trip, and asking for less is refused.
// require_auth narrows the methods further, as in libpq 16
// (pg_require_auth.h).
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
#include <array>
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
#include "platform/sql/pg_require_auth.h"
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

constexpr std::string_view kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.";

// How one login attempt ended.
enum class Outcome { kOk, kNextAddress, kFinal };

// How much one read may take in: a home page's whole result (about 20 KB
// for a hundred articles) in one system call, where the server has sent it.
constexpr std::size_t kReadSize = 64 * 1024;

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
      std::span<char> space = decoder_.Space(kReadSize);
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

  // Says goodbye to the server, after what `w` holds, and closes the socket.
  void Goodbye(pg::Writer w = {}) {
    w.Terminate();
    socket_.SendAndClose(w.bytes());
  }

  // The session settings the server reported.
  std::string clientEncoding;
  std::string dateStyle;
  // True once the server proved by SCRAM-SHA-256 that it knows the password.
  bool scramProved = false;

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
};

base::Error Unexpected(char type, std::string_view when) {
  std::string text = "sql: unexpected message type '";
  text.push_back(type);
  text += "' from the server ";
  text += when;
  return base::Error(std::move(text));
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

// How far a login has come: what the client has sent, and so what it may
// be asked for next.
enum class Stage {
  kStart,        // only the start-up message: any method may be asked for
  kPinned,       // the same, to a server that proved SCRAM-SHA-256 before
  kScramEarly,   // client-first went with the start-up message; the SASL offer is due
  kScramFirst,   // client-first sent; the server-first-message is due
  kScramFinal,   // client-final sent; the server's signature is due
  kScramProved,  // the signature verified; AuthenticationOk is due
  kAnswered,     // a cleartext or MD5 password sent; AuthenticationOk is due
};

// What the server asks for, by its request's code.
enum class Ask { kOk, kCleartext, kMd5, kSasl, kSaslContinue, kSaslFinal, kOther };

Ask AskOf(std::int32_t code) {
  switch (code) {
    case pg::kAuthOk:
      return Ask::kOk;
    case pg::kAuthCleartext:
      return Ask::kCleartext;
    case pg::kAuthMd5:
      return Ask::kMd5;
    case pg::kAuthSasl:
      return Ask::kSasl;
    case pg::kAuthSaslContinue:
      return Ask::kSaslContinue;
    case pg::kAuthSaslFinal:
      return Ask::kSaslFinal;
    default:
      return Ask::kOther;
  }
}

// What the client does about a request.
enum class Act {
  kAccept,       // the login is done
  kPassword,     // send the cleartext password
  kMd5,          // send the MD5 answer
  kBeginScram,   // pick SCRAM-SHA-256 from the offer and send client-first
  kCheckOffer,   // the offer must hold SCRAM-SHA-256, whose client-first went early
  kScramFinal,   // read server-first and send client-final
  kVerify,       // verify the server's signature
  kUnsupported,  // refused: a method this client does not speak
  kDowngrade,    // refused: less than the SCRAM this server proved before
  kMidScram,     // refused: anything but SCRAM's next step once it has begun
  kUnproven,     // refused: AuthenticationOk before the server's signature
  kOutOfTurn,    // refused: a step of an exchange not begun, or a second request
};

constexpr int kStages = 7;
constexpr int kAsks = 7;
static_assert(static_cast<int>(Stage::kAnswered) == kStages - 1 &&
              static_cast<int>(Ask::kOther) == kAsks - 1);

// The login's whole policy, written once: what the client does in each
// stage (row) about each request (column). require_auth
// (pg_require_auth.h) is checked before it.
// clang-format off
constexpr std::array<std::array<Act, kAsks>, kStages> kActions = [] {
  using enum Act;
  return std::array<std::array<Act, kAsks>, kStages>{{
  //                 Ok          Cleartext   Md5         Sasl         Continue     Final       other
  /* Start       */ {kAccept,    kPassword,  kMd5,       kBeginScram, kOutOfTurn,  kOutOfTurn, kUnsupported},
  /* Pinned      */ {kDowngrade, kDowngrade, kDowngrade, kBeginScram, kOutOfTurn,  kOutOfTurn, kUnsupported},
  /* ScramEarly  */ {kDowngrade, kDowngrade, kDowngrade, kCheckOffer, kMidScram,   kMidScram,  kUnsupported},
  /* ScramFirst  */ {kUnproven,  kMidScram,  kMidScram,  kMidScram,   kScramFinal, kMidScram,  kMidScram},
  /* ScramFinal  */ {kUnproven,  kMidScram,  kMidScram,  kMidScram,   kMidScram,   kVerify,    kMidScram},
  /* ScramProved */ {kAccept,    kMidScram,  kMidScram,  kMidScram,   kMidScram,   kMidScram,  kMidScram},
  /* Answered    */ {kAccept,    kOutOfTurn, kOutOfTurn, kOutOfTurn,  kOutOfTurn,  kOutOfTurn, kOutOfTurn},
  }};
}();
// clang-format on

// What request `code` asks for, as a sentence says it.
std::string Describe(std::int32_t code) {
  switch (code) {
    case pg::kAuthOk:
      return "no authentication";
    case pg::kAuthCleartext:
      return "a cleartext password";
    case pg::kAuthMd5:
      return "an MD5 password";
    case pg::kAuthSasl:
      return "SASL authentication";
    case pg::kAuthSaslContinue:
      return "a SASL continuation";
    case pg::kAuthSaslFinal:
      return "the end of a SASL exchange";
    case pg::kAuthKerberos:
      return "Kerberos V5 authentication";
    case pg::kAuthGss:
    case pg::kAuthGssContinue:
      return "GSSAPI authentication";
    case pg::kAuthSspi:
      return "SSPI authentication";
    default:
      return "method " + std::to_string(code) + " authentication";
  }
}

// The error for a method this client does not speak; `what` as Describe says it.
base::Error Unsupported(std::string_view what) {
  return base::Error("sql: the server asks for " + std::string(what) +
                     ", which this client does not support");
}

// One login's answers to the server's authentication requests.
class Authentication {
 public:
  // `scram` holds the exchange whose client-first went with the start-up
  // message, if one did; `pinned` says whether the server proved SCRAM
  // before; `login` names the login (pg_login_memory.h).
  Authentication(Session& s, const pg::Options& o, std::string login,
                 std::optional<pg::Scram> scram, bool pinned)
      : s_(s), o_(o), login_(std::move(login)), scram_(std::move(scram)) {
    stage_ = scram_ ? Stage::kScramEarly : pinned ? Stage::kPinned : Stage::kStart;
  }

  // Answers until the server accepts the login or refuses it. With
  // `deferFinal` it stops once client-final is ready, unsent, in pending()
  // (and deferred() is true): the first statement goes in the same write,
  // and Run, called again, reads on from the server's answer to it.
  LoginError Run(Deadline deadline, bool deferFinal = false) {
    deferred_ = false;
    while (true) {
      auto [m, err] = s_.Read(deadline, kMaxLoginMessage);
      if (err) return {err, "", base::IsTimeout(err)};
      if (m.type == 'E') return Refusal(m.body);
      if (m.type == 'N') continue;
      if (m.type != 'R') return {Unexpected(m.type, "during authentication"), ""};
      pg::Fields f(m.body);
      const auto code = f.Int32();
      if (!code) return {base::Error("sql: malformed authentication request"), ""};
      const bool finished = stage_ == Stage::kScramProved || stage_ == Stage::kAnswered;
      if (auto err = o_.requireAuth.Check(*code, finished)) return {err, ""};
      const Act act =
          kActions[static_cast<std::size_t>(stage_)][static_cast<std::size_t>(AskOf(*code))];
      if (act == Act::kAccept) return {};
      if (auto e = Do(act, *code, f); e.err) return e;
      if (w_.bytes().empty()) continue;
      if (deferFinal && stage_ == Stage::kScramFinal) {
        deferred_ = true;
        return {};
      }
      if (auto sendErr = s_.Send(w_, deadline)) return {sendErr, "", base::IsTimeout(sendErr)};
    }
  }

  // True when Run stopped with client-final unsent.
  bool deferred() const { return deferred_; }

  // What the login still has to send: client-final, once deferred.
  pg::Writer& pending() { return w_; }

  // The key of the login (pg_login_memory.h).
  const std::string& login() const { return login_; }

 private:
  LoginError Refusal(std::string_view body) const {
    auto [e, parseErr] = pg::ParseServerError(body);
    if (parseErr) return {parseErr, ""};
    std::string text = pg::DefaultText(e);
    if (e.code == "28P01" && !o_.passfile.empty()) {
      text += "\npassword retrieved from file \"" + o_.passfile + "\"";
    }
    return {base::Error(text), e.code};
  }

  // Carries out `act` for request `code`, whose fields follow in `f`; what
  // is to be sent goes into w_.
  LoginError Do(Act act, std::int32_t code, pg::Fields& f) {
    switch (act) {
      case Act::kPassword:
        if (o_.password.empty()) return NoPassword();
        w_.Password(o_.password);
        stage_ = Stage::kAnswered;
        return {};
      case Act::kMd5:
        return AnswerMd5(f);
      case Act::kBeginScram:
      case Act::kCheckOffer:
        return Offer(act == Act::kBeginScram, f);
      case Act::kScramFinal: {
        auto [final, finalErr] = scram_->ClientFinal(f.Rest());
        if (finalErr) return {finalErr, ""};
        w_.SaslResponse(final);
        stage_ = Stage::kScramFinal;
        return {};
      }
      case Act::kVerify:
        if (auto verifyErr = scram_->VerifyServerFinal(f.Rest())) return {verifyErr, ""};
        stage_ = Stage::kScramProved;
        s_.scramProved = true;
        return {};
      case Act::kUnsupported:
        return {Unsupported(Describe(code)), ""};
      case Act::kDowngrade:
        return {base::Error("sql: the server at this address proved by SCRAM-SHA-256 that it "
                            "knows the password at an earlier login, and now asks for " +
                            Describe(code) +
                            ": refused (a server whose authentication was changed on purpose "
                            "is accepted once this process restarts)"),
                ""};
      case Act::kMidScram:
        return {base::Error("sql: SCRAM authentication failed: the server asked for " +
                            Describe(code) + " in the middle of the exchange"),
                ""};
      case Act::kUnproven:
        return {base::Error("sql: SCRAM authentication failed: the server accepted the login "
                            "without proving it knows the password"),
                ""};
      case Act::kOutOfTurn:
      case Act::kAccept:
        break;
    }
    return {base::Error("sql: the server asked for " + Describe(code) + " out of turn"), ""};
  }

  static LoginError NoPassword() { return {base::Error("fe_sendauth: no password supplied"), ""}; }

  LoginError AnswerMd5(pg::Fields& f) {
    const auto salt = f.Bytes(4);
    if (!salt) return {base::Error("sql: malformed MD5 authentication request"), ""};
    if (o_.password.empty()) return NoPassword();
    auto [answer, md5Err] = pg::Md5Password(o_.password, o_.user, *salt);
    if (md5Err) return {md5Err, ""};
    w_.Password(answer);
    stage_ = Stage::kAnswered;
    return {};
  }

  // The SASL offer, which must hold SCRAM-SHA-256; `begin`: client-first
  // is sent now rather than having gone with the start-up message.
  LoginError Offer(bool begin, pg::Fields& f) {
    std::vector<std::string> offered;
    if (!OffersPlainScram(f, offered)) {
      std::string names;
      for (const auto& n : offered) names += (names.empty() ? "" : ", ") + n;
      return {Unsupported("SASL (" + names + ") authentication"), ""};
    }
    stage_ = Stage::kScramFirst;
    if (!begin) return {};
    if (o_.password.empty()) return NoPassword();
    scram_.emplace(o_.password, login_);
    auto [first, firstErr] = scram_->ClientFirst();
    if (firstErr) return {firstErr, ""};
    w_.SaslInitial("SCRAM-SHA-256", first);
    return {};
  }

  Session& s_;
  const pg::Options& o_;
  const std::string login_;
  std::optional<pg::Scram> scram_;
  Stage stage_;
  pg::Writer w_;
  bool deferred_ = false;
};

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
bool Usable(const Session& s) {
  return s.clientEncoding == "UTF8" && s.dateStyle.starts_with("ISO");
}

LoginError CheckSession(Session& s, Deadline deadline) {
  auto good = [&] { return Usable(s); };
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

// The servers pinned to SCRAM-SHA-256. Shared by every connection of the
// process, as the salted passwords are; a few dozen servers are more than a
// site talks to.
pg::ScramPins& Pins() {
  static pg::ScramPins* pins = new pg::ScramPins(64);  // never destroyed: logins may run at exit
  return *pins;
}

// The start-up of a login to the server of `login`; when that server is
// pinned to SCRAM, with client-first, which it will ask for.
base::Result<std::unique_ptr<Authentication>> Begin(Session& s, const pg::Options& o,
                                                    const std::string& login, Deadline deadline,
                                                    LoginError& failure) {
  std::vector<std::pair<std::string_view, std::string_view>> params = {{"user", o.user},
                                                                       {"database", o.dbname}};
  if (!o.applicationName.empty()) params.emplace_back("application_name", o.applicationName);
  if (!o.options.empty()) params.emplace_back("options", o.options);
  params.emplace_back("client_encoding", "UTF8");
  params.emplace_back("DateStyle", o.dateStyle);
  if (!o.timeZone.empty()) params.emplace_back("TimeZone", o.timeZone);
  pg::Writer w;
  w.Startup(params);
  const bool pinned = Pins().Pinned(login);
  std::optional<pg::Scram> scram;
  if (pinned && !o.password.empty() && o.requireAuth.Allows(pg::kAuthSasl)) {
    scram.emplace(o.password, login);
    auto [first, firstErr] = scram->ClientFirst();
    if (firstErr) {
      failure = {firstErr, ""};
      return {nullptr, firstErr};
    }
    w.SaslInitial("SCRAM-SHA-256", first);
  }
  if (auto err = s.Send(w, deadline)) {
    failure = {err, "", base::IsTimeout(err)};
    return {nullptr, err};
  }
  return {std::make_unique<Authentication>(s, o, login, std::move(scram), pinned), {}};
}

// The rest of a login once the server has accepted it: its settings, up to
// ReadyForQuery. The server's proof pins it, whatever follows.
LoginError Conclude(Session& s, Authentication& auth, LoginError e, Deadline deadline) {
  if (s.scramProved) Pins().Pin(auth.login());
  if (e.err) return e;
  return AwaitReady(s, deadline, kMaxLoginMessage);
}

// A connection to one address and a login on it: `connectErr` when the
// connection itself failed, else the session and how its login ended; with
// `pending`, the login waits to send client-final with the first statement.
struct Attempt {
  std::unique_ptr<Session> session;
  base::Error connectErr;
  LoginError loginErr;
  std::unique_ptr<Authentication> pending;
};

Attempt LogIn(const pg::Options& o, const pg::Target& t, bool deferFinal, Deadline deadline) {
  auto [socket, err] =
      pg::Socket::Connect(reinterpret_cast<const sockaddr*>(&t.address), t.size, deadline);
  if (err) return {nullptr, err, {}, nullptr};
  Attempt a{std::make_unique<Session>(std::move(socket)), {}, {}, nullptr};
  auto [auth, beginErr] = Begin(*a.session, o, pg::LoginKey(t, o), deadline, a.loginErr);
  if (beginErr) return a;
  LoginError e = auth->Run(deadline, deferFinal);
  if (!e.err && auth->deferred()) {
    a.pending = std::move(auth);
    return a;
  }
  a.loginErr = Conclude(*a.session, *auth, std::move(e), deadline);
  if (!a.loginErr.err) a.loginErr = CheckSession(*a.session, deadline);
  return a;
}

// A session logged in, or one whose login ends with its first statement.
struct Connected {
  std::unique_ptr<Session> session;
  std::unique_ptr<Authentication> pending;  // set while client-final waits
  std::string failurePrefix;  // what an error of the pending login's end is written after
};

// The deadline of a connect and login: the thread's, and connect_timeout's.
Deadline LoginDeadline(const pg::Options& o) {
  Deadline deadline = base::CurrentDeadline();
  if (o.connectTimeout) {
    deadline = std::min(deadline, base::DeadlineClock::now() + *o.connectTimeout);
  }
  return deadline;
}

// Tries each address in turn, as libpq does: a failure to connect or a
// timeout moves on to the next, a refusal by the server ends the attempt.
base::Result<Connected> ConnectOnce(const pg::Options& o, const pg::Targets& targets,
                                    bool deferFinal, std::string& code) {
  std::string text;
  for (const pg::Target& t : targets) {
    Attempt a = LogIn(o, t, deferFinal, LoginDeadline(o));
    if (const base::Error& err = a.connectErr) {
      text += t.prefix + err.message();
      if (!base::IsTimeout(err)) text += t.hint;
      text += "\n";
      continue;
    }
    LoginError& e = a.loginErr;
    if (!e.err) return {{std::move(a.session), std::move(a.pending), text + t.prefix}, {}};
    a.session->Goodbye();
    text += t.prefix + e.err.message() + "\n";
    code = e.code;
    if (!e.timeout) break;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {{}, base::Error(text)};
}

// A session to the server of `o`; with `deferFinal`, one whose SCRAM login
// may wait to send client-final with the first statement.
base::Result<Connected> ConnectSession(const pg::Options& o, bool deferFinal) {
  auto [targets, err] = pg::ResolveTargets(o);
  if (err) return {{}, err};
  auto pause = std::chrono::milliseconds(2);
  while (true) {
    std::string code;
    auto result = ConnectOnce(o, *targets, deferFinal, code);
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
  explicit PgConn(pg::Options options) : options_(std::move(options)) {}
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

  base::Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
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
      session_->Goodbye(pending_ ? std::move(pending_->pending()) : pg::Writer());
    }
    pending_.reset();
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
  void Append(pg::Writer& w, const Statement& s) {
    if (unnamed_owner_ != s.id) w.Parse(s.query);
    w.Bind(s.args);
    w.DescribePortal();
    w.Execute();
    w.Sync();
    unnamed_owner_ = 0;
  }

  base::Error Send(const Statement& s, Deadline deadline) {
    pg::Writer w;
    Append(w, s);
    return session_->Send(w, deadline);
  }

  // Sends the login's client-final and the first statement in one write,
  // then concludes the login: the statement's results are read only after
  // the server's signature has been verified. An error is the login's, in
  // the words a failure to connect has.
  base::Error FinishLogin(const Statement& s, Deadline deadline) {
    const std::unique_ptr<Authentication> auth = std::move(pending_);
    const Deadline loginDeadline = LoginDeadline(options_);
    Append(auth->pending(), s);
    LoginError e;
    if (auto err = session_->Send(auth->pending(), loginDeadline)) {
      e = {err, "", base::IsTimeout(err)};
    } else {
      e = Conclude(*session_, *auth, auth->Run(loginDeadline), loginDeadline);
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
  base::Result<std::unique_ptr<driver::Rows>> Receive(std::uint64_t id, Deadline deadline) {
    std::vector<pg::Column> columns;
    // The result is described once, by a RowDescription or a NoData, and
    // its rows come after a RowDescription only, each with its columns.
    enum { kUndescribed, kNoData, kRows } description = kUndescribed;
    std::string data;
    std::vector<pg::Cell> cells;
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
          auto [parsed, parseErr] = pg::ParseRowDescription(m.body);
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
              data.size() + m.body.size() + (cells.size() + columns.size()) * sizeof(pg::Cell);
          if (held > kMaxResult) return {nullptr, Break(TooLarge())};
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
          if (pg::EndsSession(e)) return {nullptr, Break(text)};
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

  const pg::Options options_;
  // One exchange at a time: a handle may be shared by threads.
  std::mutex mu_;
  std::unique_ptr<Session> session_;
  // A login whose client-final waits for the first statement; it refers to
  // session_ and options_, so it is declared after them and goes first.
  std::unique_ptr<Authentication> pending_;
  std::string failurePrefix_;  // what an error of the pending login's end is written after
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
    return OpenConn(connString, false);
  }

  // A SCRAM login sends its client-final with the first statement.
  base::Result<std::unique_ptr<driver::Conn>> OpenForStatement(
      const std::string& connString) const override {
    return OpenConn(connString, true);
  }

 private:
  static base::Result<std::unique_ptr<driver::Conn>> OpenConn(const std::string& connString,
                                                              bool deferFinal) {
    if (HasNul(connString)) {
      return {nullptr, base::Error("sql: connection string holds a NUL byte")};
    }
    auto [options, err] = pg::ResolveOptions(connString);
    if (err) return {nullptr, err};
    auto conn = std::make_unique<PgConn>(std::move(options));
    if (auto connectErr = conn->Connect(deferFinal)) return {nullptr, connectErr};
    return {std::move(conn), {}};
  }
};

[[maybe_unused]] const bool registered = Register("postgres", std::make_unique<PostgresDriver>());

}  // namespace
}  // namespace sql
