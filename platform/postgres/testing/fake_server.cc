#include "platform/postgres/testing/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <cerrno>

#include <array>
#include <cstring>

#include "platform/postgres/auth.h"
#include "platform/sql/sql.h"
#include "platform/testing/port.h"

namespace postgres::test {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest HmacOf(const Digest& key, const std::string& message) {
  Digest out{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &n);
  return out;
}

std::string Text(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::uint32_t BigEndian(const std::string& four) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(four[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(four[3]));
}

}  // namespace

std::string ErrorMessage(const std::string& severity, const std::string& code,
                         const std::string& text, const std::string& untranslated) {
  std::string body = Z("S" + severity);
  if (!untranslated.empty()) body += Z("V" + untranslated);
  return Msg('E', body + Z("C" + code) + Z("M" + text) + std::string(1, '\0'));
}

std::string AfterOk() {
  return Param("client_encoding", "UTF8") + Param("DateStyle", "ISO, MDY") +
         Msg('K', Be32(1) + Be32(2)) + Ready();
}

std::string Welcome() { return Auth(0) + AfterOk(); }

std::string OneColumn(const std::string& name) {
  return Msg('T', Be16(1) + Z(name) + std::string(16, '\0') + Be16(0));
}

std::string DataRow(const std::string& value) {
  return Msg('D', Be16(1) + Be32(static_cast<std::uint32_t>(value.size())) + value);
}

std::string OneRowResult() {
  return Msg('1', "") + Msg('2', "") + OneColumn("v") + DataRow("1") + Msg('C', Z("SELECT 1")) +
         Ready();
}

std::string Peer::Some(std::size_t n) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return {};
  std::string buf(n, '\0');
  const ssize_t got = ::recv(fd_, buf.data(), n, 0);
  buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return buf;
}

std::string Peer::Exactly(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    const std::string part = Some(n - out.size());
    if (part.empty()) break;
    out += part;
  }
  return out;
}

std::string Peer::Startup() {
  const std::string len = Exactly(4);
  if (len.size() < 4) return {};
  std::string body = Exactly(BigEndian(len) - 4).substr(4);
  std::string out;
  for (std::size_t i = 0; i < body.size() && body[i] != '\0';) {
    const std::string name = body.c_str() + i;
    i += name.size() + 1;
    const std::string value = body.c_str() + i;
    i += value.size() + 1;
    out += name + "=" + value + ";";
  }
  return out;
}

std::pair<char, std::string> Peer::Message() {
  const std::string head = Exactly(5);
  if (head.size() < 5) return {0, {}};
  return {head[0], Exactly(BigEndian(head.substr(1)) - 4)};
}

void Peer::Send(const std::string& bytes) {
  (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool Peer::Pending() {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void Peer::UntilClosed() {
  while (!Some().empty()) {
  }
}

void Peer::IgnoreUntilClosed(std::chrono::seconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
  }
}

std::string ServerScram::First(const std::string& initialResponse) {
  // "SCRAM-SHA-256", NUL, the length, then "n,," and client-first-bare.
  const std::size_t bare = initialResponse.find("n,,");
  clientFirstBare_ = bare == std::string::npos ? "" : initialResponse.substr(bare + 3);
  const std::size_t r = clientFirstBare_.find("r=");
  const std::string nonce = r == std::string::npos ? "" : clientFirstBare_.substr(r + 2);
  serverFirst_ = "r=" + nonce + "fake,s=" + Base64Encode("salt") + ",i=4096";
  return serverFirst_;
}

std::string ServerScram::Final(const std::string& clientFinal) {
  const std::size_t p = clientFinal.find(",p=");
  if (p == std::string::npos) return "e=invalid-proof";
  const std::string withoutProof = clientFinal.substr(0, p);
  auto [proof, err] = Base64Decode(clientFinal.substr(p + 3));
  if (err || proof.size() != 32) return "e=invalid-proof";
  Digest salted{};
  PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                    reinterpret_cast<const unsigned char*>("salt"), 4, 4096, EVP_sha256(),
                    static_cast<int>(salted.size()), salted.data());
  const Digest clientKey = HmacOf(salted, "Client Key");
  Digest storedKey{};
  EVP_Digest(clientKey.data(), clientKey.size(), storedKey.data(), nullptr, EVP_sha256(), nullptr);
  const std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + withoutProof;
  const Digest clientSignature = HmacOf(storedKey, authMessage);
  for (std::size_t i = 0; i < 32; ++i) {
    if (static_cast<unsigned char>(proof[i] ^ clientSignature[i]) != clientKey[i]) {
      return "e=invalid-proof";
    }
  }
  return "v=" + Base64Encode(Text(HmacOf(HmacOf(salted, "Server Key"), authMessage)));
}

bool PlayScramLogin(Peer& p, const std::string& password) {
  p.Send(SaslOffer());
  ServerScram scram(password);
  const auto [type, initial] = p.Message();
  if (type != 'p') return false;
  p.Send(Auth(11, scram.First(initial)));
  const auto [type2, clientFinal] = p.Message();
  const std::string serverFinal = scram.Final(clientFinal);
  if (type2 != 'p' || serverFinal.starts_with("e=")) {
    p.Send(Fatal("28P01", "password authentication failed for user \"u\""));
    return false;
  }
  p.Send(Auth(12, serverFinal) + Welcome());
  return true;
}

FakeServer::FakeServer(std::function<void(Peer&, int)> handler) : handler_(std::move(handler)) {
  auto [listener, err] = testkit::ListenOnFreePort();
  if (err) ADD_FAILURE() << "cannot listen: " << err.message();
  listener_ = std::move(listener.socket);
  port_ = listener.port;
  thread_ = std::thread([this] { Serve(); });
}

FakeServer::FakeServer(std::function<void(Peer&, int)> handler, const std::string& ip,
                       std::uint16_t port)
    : handler_(std::move(handler)), port_(port) {
  const bool v6 = ip.find(':') != std::string::npos;
  listener_ = base::Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t size = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    size = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    size = sizeof(sockaddr_in);
  }
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    error_ =
        "cannot listen on " + ip + " port " + std::to_string(port) + ": " + std::strerror(errno);
  }
  thread_ = std::thread([this] { Serve(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  thread_.join();
}

std::string FakeServer::ConnString(const std::string& extra, const std::string& password) const {
  // No requirement from the environment (PGREQUIREAUTH): a test states its own.
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=u dbname=d password='" + password +
         "' sslmode=disable require_auth='' " + extra;
}

void FakeServer::Serve() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const base::Fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) continue;
    Peer peer(accepted.get());
    handler_(peer, connections_++);
  }
}

std::string FreshUser() {
  static std::atomic<int> next{0};
  return " user=fresh" + std::to_string(next++);
}

std::string QueryError(const FakeServer& server, const std::string& extra,
                       const std::string& password) {
  auto [db, err] = sql::Open("postgres", server.ConnString(extra, password));
  if (err) return "open: " + err.message();
  auto [stmt, prepareErr] = db.Prepare("select 1");
  if (prepareErr) return prepareErr.message();
  auto [rows, queryErr] = stmt.Query();
  return queryErr.message();
}

}  // namespace postgres::test
