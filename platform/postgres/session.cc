#include "platform/postgres/session.h"

#include <span>

namespace postgres {
namespace {

constexpr std::string_view kServerClosed =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.";

}  // namespace

base::Result<Message> Session::Read(Deadline deadline, std::uint32_t limit) {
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

base::Error Session::Send(Writer& writer, Deadline deadline) {
  base::Error err = socket_.WriteAll(writer.bytes(), deadline);
  writer.Clear();
  return err;
}

void Session::Goodbye(Writer w) {
  w.Terminate();
  socket_.SendAndClose(w.bytes());
}

void Session::NoteParameter(std::string_view body) {
  auto [param, err] = ParseParameterStatus(body);
  if (err) return;
  if (param.first == "client_encoding") clientEncoding = param.second;
  if (param.first == "DateStyle") dateStyle = param.second;
}

base::Error Unexpected(char type, std::string_view when) {
  std::string text = "sql: unexpected message type '";
  text.push_back(type);
  text += "' from the server ";
  text += when;
  return base::Error(std::move(text));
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
        auto [e, parseErr] = ParseServerError(m.body);
        if (parseErr) return {parseErr, ""};
        return {base::Error(DefaultText(e)), e.code};
      }
      default:
        return {Unexpected(m.type, "while starting the session"), ""};
    }
  }
}

bool Usable(const Session& s) {
  return s.clientEncoding == "UTF8" && s.dateStyle.starts_with("ISO");
}

LoginError CheckSession(Session& s, Deadline deadline) {
  if (Usable(s)) return {};
  Writer w;
  w.Query("SET client_encoding TO 'UTF8'; SET DateStyle TO ISO");
  if (auto err = s.Send(w, deadline)) return {err, ""};
  if (auto e = AwaitReady(s, deadline, kMaxMessage); e.err) return e;
  if (Usable(s)) return {};
  return {base::Error("sql: the session is not UTF-8 with ISO dates (client_encoding \"" +
                      s.clientEncoding + "\", DateStyle \"" + s.dateStyle + "\")"),
          ""};
}

}  // namespace postgres
