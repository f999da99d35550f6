#include "platform/postgres/login.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/postgres/auth.h"
#include "platform/postgres/login_memory.h"
#include "platform/postgres/require_auth.h"
#include "platform/postgres/targets.h"

namespace postgres {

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

namespace {

// True when the SASL request `f` offers SCRAM-SHA-256 without channel
// binding; `offered` gets the names of every mechanism offered.
bool OffersPlainScram(Fields& f, std::vector<std::string>& offered) {
  bool plain = false;
  while (auto name = f.CString()) {
    if (name->empty()) break;
    offered.emplace_back(*name);
    plain = plain || *name == "SCRAM-SHA-256";
  }
  return plain;
}

// What the server asks for, by its request's code.
enum class Ask { kOk, kCleartext, kMd5, kSasl, kSaslContinue, kSaslFinal, kOther };

Ask AskOf(std::int32_t code) {
  switch (code) {
    case kAuthOk:
      return Ask::kOk;
    case kAuthCleartext:
      return Ask::kCleartext;
    case kAuthMd5:
      return Ask::kMd5;
    case kAuthSasl:
      return Ask::kSasl;
    case kAuthSaslContinue:
      return Ask::kSaslContinue;
    case kAuthSaslFinal:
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
// (require_auth.h) is checked before it.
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
    case kAuthOk:
      return "no authentication";
    case kAuthCleartext:
      return "a cleartext password";
    case kAuthMd5:
      return "an MD5 password";
    case kAuthSasl:
      return "SASL authentication";
    case kAuthSaslContinue:
      return "a SASL continuation";
    case kAuthSaslFinal:
      return "the end of a SASL exchange";
    case kAuthKerberos:
      return "Kerberos V5 authentication";
    case kAuthGss:
    case kAuthGssContinue:
      return "GSSAPI authentication";
    case kAuthSspi:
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

}  // namespace

// One login's answers to the server's authentication requests.
class Authentication {
 public:
  // `scram` holds the exchange whose client-first went with the start-up
  // message, if one did; `pinned` says whether the server proved SCRAM
  // before; `login` names the login (login_memory.h).
  Authentication(Session& s, const Options& o, std::string login, std::optional<Scram> scram,
                 bool pinned)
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
      Fields f(m.body);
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
  Writer& pending() { return w_; }

  // The key of the login (login_memory.h).
  const std::string& login() const { return login_; }

  // The session it logs in.
  Session& session() { return s_; }

 private:
  LoginError Refusal(std::string_view body) const {
    auto [e, parseErr] = ParseServerError(body);
    if (parseErr) return {parseErr, ""};
    std::string text = DefaultText(e);
    if (e.code == "28P01" && !o_.passfile.empty()) {
      text += "\npassword retrieved from file \"" + o_.passfile + "\"";
    }
    return {base::Error(text), e.code};
  }

  // Carries out `act` for request `code`, whose fields follow in `f`; what
  // is to be sent goes into w_.
  LoginError Do(Act act, std::int32_t code, Fields& f) {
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

  LoginError AnswerMd5(Fields& f) {
    const auto salt = f.Bytes(4);
    if (!salt) return {base::Error("sql: malformed MD5 authentication request"), ""};
    if (o_.password.empty()) return NoPassword();
    auto [answer, md5Err] = Md5Password(o_.password, o_.user, *salt);
    if (md5Err) return {md5Err, ""};
    w_.Password(answer);
    stage_ = Stage::kAnswered;
    return {};
  }

  // The SASL offer, which must hold SCRAM-SHA-256; `begin`: client-first
  // is sent now rather than having gone with the start-up message.
  LoginError Offer(bool begin, Fields& f) {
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
  const Options& o_;
  const std::string login_;
  std::optional<Scram> scram_;
  Stage stage_;
  Writer w_;
  bool deferred_ = false;
};

namespace {

// The servers pinned to SCRAM-SHA-256. Shared by every connection of the
// process, as the salted passwords are; a few dozen servers are more than a
// site talks to.
ScramPins& Pins() {
  static ScramPins* pins = new ScramPins(64);  // never destroyed: logins may run at exit
  return *pins;
}

// The start-up of a login to the server of `login`; when that server is
// pinned to SCRAM, with client-first, which it will ask for.
base::Result<std::unique_ptr<Authentication>> Begin(Session& s, const Options& o,
                                                    const std::string& login, Deadline deadline,
                                                    LoginError& failure) {
  std::vector<std::pair<std::string_view, std::string_view>> params = {{"user", o.user},
                                                                       {"database", o.dbname}};
  if (!o.applicationName.empty()) params.emplace_back("application_name", o.applicationName);
  if (!o.options.empty()) params.emplace_back("options", o.options);
  params.emplace_back("client_encoding", "UTF8");
  params.emplace_back("DateStyle", o.dateStyle);
  if (!o.timeZone.empty()) params.emplace_back("TimeZone", o.timeZone);
  Writer w;
  w.Startup(params);
  const bool pinned = Pins().Pinned(login);
  std::optional<Scram> scram;
  if (pinned && !o.password.empty() && o.requireAuth.Allows(kAuthSasl)) {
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

Attempt LogIn(const Options& o, const Target& t, bool deferFinal, Deadline deadline) {
  auto [socket, err] =
      Socket::Connect(reinterpret_cast<const sockaddr*>(&t.address), t.size, deadline);
  if (err) return {nullptr, err, {}, nullptr};
  Attempt a{std::make_unique<Session>(std::move(socket)), {}, {}, nullptr};
  auto [auth, beginErr] = Begin(*a.session, o, LoginKey(t, o), deadline, a.loginErr);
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

// Tries each address in turn, as libpq does: a failure to connect or a
// timeout moves on to the next, a refusal by the server ends the attempt.
base::Result<Connected> ConnectOnce(const Options& o, const Targets& targets, bool deferFinal,
                                    std::string& code) {
  std::string text;
  for (const Target& t : targets) {
    Attempt a = LogIn(o, t, deferFinal, LoginDeadline(o));
    if (const base::Error& err = a.connectErr) {
      text += t.prefix + err.message();
      if (!base::IsTimeout(err)) text += t.hint;
      text += "\n";
      continue;
    }
    LoginError& e = a.loginErr;
    if (!e.err) {
      auto pending = a.pending ? std::make_unique<PendingLogin>(std::move(a.pending)) : nullptr;
      return {{std::move(a.session), std::move(pending), text + t.prefix}, {}};
    }
    a.session->Goodbye();
    text += t.prefix + e.err.message() + "\n";
    code = e.code;
    if (!e.timeout) break;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {{}, base::Error(text)};
}

}  // namespace

// The deadline of a connect and login: the thread's, and connect_timeout's.
Deadline LoginDeadline(const Options& o) {
  Deadline deadline = base::CurrentDeadline();
  if (o.connectTimeout) {
    deadline = std::min(deadline, base::DeadlineClock::now() + *o.connectTimeout);
  }
  return deadline;
}

PendingLogin::PendingLogin(std::unique_ptr<Authentication> auth) : auth_(std::move(auth)) {}
PendingLogin::PendingLogin(PendingLogin&&) noexcept = default;
PendingLogin& PendingLogin::operator=(PendingLogin&&) noexcept = default;
PendingLogin::~PendingLogin() = default;

Writer& PendingLogin::unsent() { return auth_->pending(); }

LoginError PendingLogin::Finish(Deadline deadline) {
  Authentication& auth = *auth_;
  return Conclude(auth.session(), auth, auth.Run(deadline), deadline);
}

// A session to the server of `o`; with `deferFinal`, one whose SCRAM login
// may wait to send client-final with the first statement.
base::Result<Connected> ConnectSession(const Options& o, bool deferFinal) {
  auto [targets, err] = ResolveTargets(o);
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

}  // namespace postgres
