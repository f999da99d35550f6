#include "platform/postgres/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/base/deadline.h"

namespace postgres {
namespace {

using Digest = std::array<unsigned char, 32>;

// The algorithms are looked up once for the process; OpenSSL 3 would
// otherwise look them up again, under a lock all threads share, on each use.
const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MD* Md5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The digest of the concatenated `parts` with `md`, written into `out`
// (which must hold its size); false when OpenSSL fails. A login takes
// several digests: each thread keeps one context for all of them rather
// than allocating and setting one up for each.
bool Hash(const EVP_MD* md, std::initializer_list<std::string_view> parts, unsigned char* out) {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return false;
  }
  for (const std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  unsigned int size = 0;
  return EVP_DigestFinal_ex(ctx.get(), out, &size) == 1;
}

std::string_view View(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// An HMAC-SHA-256 key (RFC 2104) padded to the digest's block and XORed with
// the inner and the outer pad.
struct PaddedKey {
  static constexpr std::size_t kBlock = 64;
  std::array<char, kBlock> inner{};
  std::array<char, kBlock> outer{};

  // False when a key longer than the block cannot be hashed.
  bool Init(std::string_view key) {
    Digest hashedKey{};
    if (key.size() > kBlock) {
      if (!Hash(Sha256(), {key}, hashedKey.data())) return false;
      key = View(hashedKey);
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
      const char k = i < key.size() ? key[i] : 0;
      inner[i] = static_cast<char>(k ^ 0x36);
      outer[i] = static_cast<char>(k ^ 0x5c);
    }
    return true;
  }
  std::string_view Inner() const { return {inner.data(), kBlock}; }
  std::string_view Outer() const { return {outer.data(), kBlock}; }
};

// HMAC-SHA-256 over the one-shot digest above.
bool Hmac(std::string_view key, std::string_view message, Digest& out) {
  PaddedKey padded;
  if (!padded.Init(key)) return false;
  Digest innerHash{};
  if (!Hash(Sha256(), {padded.Inner(), message}, innerHash.data())) return false;
  return Hash(Sha256(), {padded.Outer(), View(innerHash)}, out.data());
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

// The keys SCRAM derives from the salted password.
struct Keys {
  Digest client{};
  Digest stored{};  // the digest of the client key
  Digest server{};
};

// Salted passwords already derived, one for each login (the address, user
// and database of login_memory.h's LoginKey): a login whose password,
// salt and iteration count are those of its entry costs no derivation. A
// new salt replaces only its own login's entry, so a server that sends a
// fresh salt every time flushes nobody else's. Logins run on many threads at
// once, so the list is guarded by a mutex; it is held only to look up or add
// an entry, never while deriving. Bounded: the oldest login leaves when a
// new one would exceed the limit. The password itself is not kept, only its
// SHA-256, inside the entry's name.
class KeyCache {
 public:
  static KeyCache& Instance() {
    static KeyCache* cache = new KeyCache();  // never destroyed: logins may run at exit
    return *cache;
  }

  bool Find(const std::string& login, const std::string& name, Keys& keys) {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.login == login && e.name == name) {
        keys = e.keys;
        return true;
      }
    }
    return false;
  }

  void Add(const std::string& login, std::string name, const Keys& keys) {
    std::lock_guard lock(mu_);
    ++derivations_;
    for (Entry& e : entries_) {
      if (e.login == login) {
        e.name = std::move(name);
        e.keys = keys;
        return;
      }
    }
    if (entries_.size() == kCapacity) entries_.pop_front();
    entries_.push_back({login, std::move(name), keys});
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  std::size_t Derivations() {
    std::lock_guard lock(mu_);
    return derivations_;
  }

 private:
  static constexpr std::size_t kCapacity = 16;
  struct Entry {
    std::string login;
    std::string name;
    Keys keys;
  };
  std::mutex mu_;
  std::deque<Entry> entries_;
  std::size_t derivations_ = 0;
};

// Random bytes from the kernel, drawn a page at a time for each thread, so
// that a login's nonce costs no system call of its own. The page is wiped
// in a child process (MADV_WIPEONFORK), which so draws its own bytes rather
// than repeat its parent's.
class RandomPool {
 public:
  RandomPool() {
    void* page =
        ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (::madvise(page, sizeof(Page), MADV_WIPEONFORK) != 0) {
      ::munmap(page, sizeof(Page));
      return;
    }
    page_ = static_cast<Page*>(page);
  }
  ~RandomPool() {
    if (page_ != nullptr) ::munmap(page_, sizeof(Page));
  }
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  // Fills `out`; an error with the system's words when the kernel gives none.
  base::Error Take(std::span<char> out) {
    if (page_ == nullptr) return Draw(out);
    if (page_->left < out.size()) {
      if (auto err = Draw(page_->bytes)) return err;
      page_->left = sizeof(page_->bytes);
    }
    page_->left -= out.size();
    std::memcpy(out.data(), page_->bytes + page_->left, out.size());
    return {};
  }

 private:
  struct Page {
    std::size_t left;  // unused bytes, at the front of `bytes`; 0 in a fresh or wiped page
    char bytes[4096 - sizeof(std::size_t)];
  };

  static base::Error Draw(std::span<char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Error(std::strerror(n < 0 ? errno : EIO));
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

  Page* page_ = nullptr;  // null when it could not be mapped: every draw goes to the kernel
};

base::Error RandomBytes(std::span<char> out) {
  thread_local RandomPool pool;
  return pool.Take(out);
}

base::Error ScramError(std::string_view what) {
  return base::Error("sql: SCRAM authentication failed: " + std::string(what));
}

using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// HMAC-SHA-256 with one key for many messages: the digests of the padded
// key are taken once and copied for each message, so one costs two short
// digests.
class KeyedHmac {
 public:
  // False when OpenSSL fails.
  bool Init(std::string_view key) {
    PaddedKey padded;
    return padded.Init(key) && inner_ && outer_ && work_ &&
           EVP_DigestInit_ex(inner_.get(), Sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(inner_.get(), padded.inner.data(), PaddedKey::kBlock) == 1 &&
           EVP_DigestInit_ex(outer_.get(), Sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(outer_.get(), padded.outer.data(), PaddedKey::kBlock) == 1;
  }

  // The HMAC of `message` into `out`; false when OpenSSL fails.
  bool Sign(const unsigned char* message, std::size_t size, Digest& out) {
    Digest innerHash{};
    unsigned int n = 0;
    return EVP_MD_CTX_copy_ex(work_.get(), inner_.get()) == 1 &&
           EVP_DigestUpdate(work_.get(), message, size) == 1 &&
           EVP_DigestFinal_ex(work_.get(), innerHash.data(), &n) == 1 &&
           EVP_MD_CTX_copy_ex(work_.get(), outer_.get()) == 1 &&
           EVP_DigestUpdate(work_.get(), innerHash.data(), innerHash.size()) == 1 &&
           EVP_DigestFinal_ex(work_.get(), out.data(), &n) == 1;
  }

 private:
  CtxPtr inner_{EVP_MD_CTX_new()};
  CtxPtr outer_{EVP_MD_CTX_new()};
  CtxPtr work_{EVP_MD_CTX_new()};
};

// How many rounds run between two looks at the clock: a few hundred
// microseconds of work.
constexpr long kRoundsPerCheck = 1024;

// PBKDF2-HMAC-SHA-256 (RFC 8018) of one block, the size of a SCRAM salted
// password. The server chooses the iteration count, so the rounds stop at
// the thread's deadline rather than running on for as long as it asks.
base::Error SaltedPassword(std::string_view password, std::string_view salt, long iterations,
                           Digest& out) {
  KeyedHmac hmac;
  if (!hmac.Init(password)) return ScramError("HMAC failed");
  std::string first(salt);
  first.append({'\0', '\0', '\0', '\1'});  // block number 1
  Digest u{};
  if (!hmac.Sign(reinterpret_cast<const unsigned char*>(first.data()), first.size(), u)) {
    return ScramError("HMAC failed");
  }
  out = u;
  const base::DeadlineClock::time_point deadline = base::CurrentDeadline();
  for (long round = 1; round < iterations; ++round) {
    if (round % kRoundsPerCheck == 0 && base::DeadlineClock::now() >= deadline) {
      return ScramError("the server's " + std::to_string(iterations) +
                        " iterations could not be computed before the deadline");
    }
    if (!hmac.Sign(u.data(), u.size(), u)) return ScramError("HMAC failed");
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= u[i];
  }
  return {};
}

base::Result<Keys> DeriveKeys(const std::string& password, std::string_view salt, long iterations,
                              const std::string& login) {
  Digest passwordHash{};
  if (!Hash(Sha256(), {password}, passwordHash.data())) return {{}, ScramError("SHA-256 failed")};
  std::string name(View(passwordHash));
  name += std::to_string(iterations);
  name.push_back(':');
  name += salt;
  Keys keys;
  KeyCache& cache = KeyCache::Instance();
  if (cache.Find(login, name, keys)) return {keys, {}};
  Digest salted{};
  if (auto err = SaltedPassword(password, salt, iterations, salted)) return {{}, err};
  if (!Hmac(View(salted), "Client Key", keys.client) ||
      !Hash(Sha256(), {View(keys.client)}, keys.stored.data()) ||
      !Hmac(View(salted), "Server Key", keys.server)) {
    return {{}, ScramError("HMAC failed")};
  }
  cache.Add(login, std::move(name), keys);
  return {keys, {}};
}

// The value of attribute `name` at the front of `text` ("r=...,"), which
// moves past it.
std::optional<std::string_view> Attribute(std::string_view& text, char name) {
  if (text.size() < 2 || text[0] != name || text[1] != '=') return std::nullopt;
  const std::size_t comma = text.find(',');
  const std::string_view value =
      text.substr(2, comma == std::string_view::npos ? text.npos : comma - 2);
  text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  return value;
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes one UTF-8 sequence at `i`; false for a malformed one.
bool NextCodePoint(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + extra >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += extra + 1;
  return true;
}

bool IsNonAsciiSpace(std::uint32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool MapsToNothing(std::uint32_t cp) {
  return cp == 0xAD || cp == 0x34F || cp == 0x1806 || (cp >= 0x180B && cp <= 0x180D) ||
         (cp >= 0x200B && cp <= 0x200D) || cp == 0x2060 || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         cp == 0xFEFF;
}

// Letters that normalisation (NFKC) leaves as they are: precomposed Latin
// letters without a compatibility form, and the basic Cyrillic block.
bool NormalisationKeeps(std::uint32_t cp) {
  if (cp < 0x80) return true;
  if (cp >= 0xC0 && cp <= 0xFF) return true;
  if (cp >= 0x100 && cp <= 0x17F) {
    return cp != 0x132 && cp != 0x133 && cp != 0x13F && cp != 0x140 && cp != 0x149 && cp != 0x17F;
  }
  return cp >= 0x400 && cp <= 0x45F;
}

}  // namespace

base::Result<std::string> Md5Password(std::string_view password, std::string_view user,
                                      std::string_view salt) {
  std::array<unsigned char, 16> digest{};
  if (!Hash(Md5(), {password, user}, digest.data())) return {{}, base::Error("sql: MD5 failed")};
  const std::string inner = Hex(digest.data(), digest.size());
  if (!Hash(Md5(), {inner, salt}, digest.data())) return {{}, base::Error("sql: MD5 failed")};
  return {"md5" + Hex(digest.data(), digest.size()), {}};
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kBase64[v & 63] : '=');
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return {{}, base::Error("invalid base64")};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const std::size_t d = kBase64.find(c);
      if (d == std::string_view::npos || pad > 0) return {{}, base::Error("invalid base64")};
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<char>(v));
  }
  return {std::move(out), {}};
}

base::Result<std::string> SaslPrep(std::string_view password) {
  std::string raw(password);
  bool ascii = true;
  for (const char c : password) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return {raw, {}};
  std::string mapped;
  bool prohibited = false;
  for (std::size_t i = 0; i < password.size();) {
    const std::size_t start = i;
    std::uint32_t cp = 0;
    if (!NextCodePoint(password, i, cp)) return {raw, {}};  // not UTF-8: used as it is
    if (IsNonAsciiSpace(cp)) {
      mapped.push_back(' ');
    } else if (!MapsToNothing(cp)) {
      if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) prohibited = true;
      if (!NormalisationKeeps(cp) && !(cp >= 0x80 && cp <= 0x9F)) {
        return {{},
                base::Error("sql: the password holds characters whose SASLprep form this "
                            "client cannot compute (only Latin and Cyrillic letters are "
                            "known beyond ASCII)")};
      }
      mapped.append(password.substr(start, i - start));
    }
  }
  if (prohibited || mapped.empty()) return {raw, {}};
  return {std::move(mapped), {}};
}

Scram::Scram(std::string password, std::string login)
    : password_(std::move(password)), login_(std::move(login)) {
  std::array<char, 18> random{};
  if (auto err = RandomBytes(random)) {
    nonceErr_ = base::Error("sql: could not draw a SCRAM nonce: " + err.message());
    return;
  }
  nonce_ = Base64Encode(std::string_view(random.data(), random.size()));
}

Scram::Scram(std::string password, std::string nonce, std::string user)
    : password_(std::move(password)), nonce_(std::move(nonce)), user_(std::move(user)) {}

base::Result<std::string> Scram::ClientFirst() {
  if (nonceErr_) return {{}, nonceErr_};
  clientFirstBare_ = "n=" + user_ + ",r=" + nonce_;
  return {"n,," + clientFirstBare_, {}};
}

base::Result<std::string> Scram::ClientFinal(std::string_view serverFirst) {
  std::string_view rest = serverFirst;
  const auto nonce = Attribute(rest, 'r');
  const auto salt64 = Attribute(rest, 's');
  const auto iterText = Attribute(rest, 'i');
  if (!nonce || !salt64 || !iterText) return {{}, ScramError("malformed server-first-message")};
  if (nonce->size() <= nonce_.size() || !nonce->starts_with(nonce_)) {
    return {{}, ScramError("the server's nonce does not extend the client's")};
  }
  auto [salt, saltErr] = Base64Decode(*salt64);
  if (saltErr || salt.empty()) return {{}, ScramError("the server sent no valid salt")};
  long iterations = 0;
  const auto [end, ec] =
      std::from_chars(iterText->data(), iterText->data() + iterText->size(), iterations);
  if (iterText->empty() || ec != std::errc() || end != iterText->data() + iterText->size() ||
      iterations < 1 || iterations > kMaxScramIterations) {
    return {{}, ScramError("iteration count \"" + std::string(*iterText) + "\" refused")};
  }
  auto [prepared, prepErr] = SaslPrep(password_);
  if (prepErr) return {{}, prepErr};
  auto [keys, keyErr] = DeriveKeys(prepared, salt, iterations, login_);
  if (keyErr) return {{}, keyErr};

  const std::string withoutProof = "c=biws,r=" + std::string(*nonce);
  std::string authMessage = clientFirstBare_;
  authMessage.push_back(',');
  authMessage.append(serverFirst);
  authMessage.push_back(',');
  authMessage.append(withoutProof);

  Digest clientSignature{};
  Digest serverSignature{};
  if (!Hmac(View(keys.stored), authMessage, clientSignature) ||
      !Hmac(View(keys.server), authMessage, serverSignature)) {
    return {{}, ScramError("HMAC failed")};
  }
  Digest proof{};
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = keys.client[i] ^ clientSignature[i];
  expectedServerSignature_ = std::string(View(serverSignature));
  return {withoutProof + ",p=" + Base64Encode(View(proof)), {}};
}

base::Error Scram::VerifyServerFinal(std::string_view serverFinal) {
  if (expectedServerSignature_.empty()) return ScramError("server-final-message out of turn");
  std::string_view rest = serverFinal;
  if (const auto error = Attribute(rest, 'e')) {
    return ScramError("the server reports \"" + std::string(*error) + "\"");
  }
  const auto signature64 = Attribute(rest, 'v');
  if (!signature64) return ScramError("malformed server-final-message");
  auto [signature, err] = Base64Decode(*signature64);
  if (err || signature.size() != expectedServerSignature_.size() ||
      CRYPTO_memcmp(signature.data(), expectedServerSignature_.data(), signature.size()) != 0) {
    return ScramError("the server's signature is wrong: it does not know the password");
  }
  return {};
}

std::size_t SaltedPasswordCacheSize() { return KeyCache::Instance().Size(); }

std::size_t SaltedPasswordDerivations() { return KeyCache::Instance().Derivations(); }

}  // namespace postgres
