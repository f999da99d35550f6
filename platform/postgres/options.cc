#include "platform/postgres/options.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <map>

#include "platform/postgres/passfile.h"

namespace postgres {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// How this client treats each key libpq knows.
enum class Support { kUsed, kIgnored, kRefused };

struct Key {
  std::string_view name;
  const char* envvar;  // nullptr: none
  Support support;
};

// libpq's keys. The ssl* files only matter to TLS, which is never used, so
// they change nothing, as with sslmode=disable in libpq.
constexpr std::array kKeys = {
    Key{"host", "PGHOST", Support::kUsed},
    Key{"hostaddr", "PGHOSTADDR", Support::kUsed},
    Key{"port", "PGPORT", Support::kUsed},
    Key{"dbname", "PGDATABASE", Support::kUsed},
    Key{"user", "PGUSER", Support::kUsed},
    Key{"password", "PGPASSWORD", Support::kUsed},
    Key{"passfile", "PGPASSFILE", Support::kUsed},
    Key{"connect_timeout", "PGCONNECT_TIMEOUT", Support::kUsed},
    Key{"application_name", "PGAPPNAME", Support::kUsed},
    Key{"fallback_application_name", nullptr, Support::kUsed},
    Key{"options", "PGOPTIONS", Support::kUsed},
    Key{"client_encoding", "PGCLIENTENCODING", Support::kUsed},
    Key{"sslmode", "PGSSLMODE", Support::kUsed},
    Key{"channel_binding", "PGCHANNELBINDING", Support::kUsed},
    Key{"gssencmode", "PGGSSENCMODE", Support::kUsed},
    Key{"target_session_attrs", "PGTARGETSESSIONATTRS", Support::kUsed},
    Key{"require_auth", "PGREQUIREAUTH", Support::kUsed},
    Key{"service", "PGSERVICE", Support::kRefused},
    Key{"requiressl", nullptr, Support::kRefused},
    Key{"sslcompression", nullptr, Support::kIgnored},
    Key{"sslcert", nullptr, Support::kIgnored},
    Key{"sslkey", nullptr, Support::kIgnored},
    Key{"sslpassword", nullptr, Support::kIgnored},
    Key{"sslrootcert", nullptr, Support::kIgnored},
    Key{"sslcrl", nullptr, Support::kIgnored},
    Key{"sslcrldir", nullptr, Support::kIgnored},
    Key{"sslsni", nullptr, Support::kIgnored},
    Key{"ssl_min_protocol_version", nullptr, Support::kIgnored},
    Key{"ssl_max_protocol_version", nullptr, Support::kIgnored},
    Key{"requirepeer", nullptr, Support::kRefused},
    Key{"krbsrvname", nullptr, Support::kRefused},
    Key{"gsslib", nullptr, Support::kRefused},
    Key{"keepalives", nullptr, Support::kRefused},
    Key{"keepalives_idle", nullptr, Support::kRefused},
    Key{"keepalives_interval", nullptr, Support::kRefused},
    Key{"keepalives_count", nullptr, Support::kRefused},
    Key{"tcp_user_timeout", nullptr, Support::kRefused},
    Key{"replication", nullptr, Support::kRefused},
};

const Key* FindKey(std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

base::Error Unsupported(std::string_view key) {
  return base::Error("sql: connection option \"" + std::string(key) +
                     "\" is not supported by this client");
}

base::Error CannotHonour(std::string_view key, std::string_view value, std::string_view why) {
  return base::Error("sql: connection option " + std::string(key) + "=\"" + std::string(value) +
                     "\" is not supported by this client: " + std::string(why));
}

// libpq's integer syntax: blanks around an optional sign and digits.
std::optional<long> ParseInt(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Error InvalidInteger(std::string_view value, std::string_view key) {
  return base::Error("invalid integer value \"" + std::string(value) +
                     "\" for connection option \"" + std::string(key) + "\"");
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Checks the values that choose behaviour this client has only one of.
base::Error CheckModes(const std::map<std::string, std::string, std::less<>>& set) {
  auto value = [&](std::string_view key, std::string_view fallback) {
    const auto it = set.find(key);
    return it == set.end() ? std::string(fallback) : it->second;
  };
  const std::string sslmode = value("sslmode", "prefer");
  if (!OneOf(sslmode, {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"})) {
    return base::Error("invalid sslmode value: \"" + sslmode + "\"");
  }
  if (!OneOf(sslmode, {"disable", "allow", "prefer"})) {
    return CannotHonour("sslmode", sslmode, "it never uses TLS");
  }
  const std::string binding = value("channel_binding", "prefer");
  if (!OneOf(binding, {"disable", "prefer", "require"})) {
    return base::Error("invalid channel_binding value: \"" + binding + "\"");
  }
  if (binding == "require") {
    return CannotHonour("channel_binding", binding, "channel binding needs TLS");
  }
  const std::string gss = value("gssencmode", "prefer");
  if (!OneOf(gss, {"disable", "prefer", "require"})) {
    return base::Error("invalid gssencmode value: \"" + gss + "\"");
  }
  if (gss == "require") return CannotHonour("gssencmode", gss, "it never uses GSSAPI");
  const std::string attrs = value("target_session_attrs", "any");
  if (!OneOf(attrs, {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"})) {
    return base::Error("invalid target_session_attrs value: \"" + attrs + "\"");
  }
  if (attrs != "any") {
    return CannotHonour("target_session_attrs", attrs, "it connects to any server");
  }
  return {};
}

// The DateStyle to ask for: always the ISO output style, in the field order
// that PGDATESTYLE names (German implies day-month-year), or the server's
// own order when it names none. A value the server would not understand is
// sent as it is, so that the server refuses it in its own words.
std::string DateStyleFrom(const std::optional<std::string>& env) {
  if (!env || env->empty()) return "ISO";
  std::string order;
  bool german = false;
  std::string_view rest = *env;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(", \t");
    std::string token(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (token.empty()) continue;
    for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (OneOf(token, {"YMD", "DMY", "MDY"})) {
      order = token;
    } else if (OneOf(token, {"EURO", "EUROPEAN"})) {
      order = "DMY";
    } else if (OneOf(token, {"US", "NONEURO", "NONEUROPEAN"})) {
      order = "MDY";
    } else if (token == "GERMAN") {
      german = true;
    } else if (token == "DEFAULT") {
      order = "MDY";
    } else if (!OneOf(token, {"ISO", "SQL", "POSTGRES"})) {
      return *env;
    }
  }
  if (order.empty() && german) order = "DMY";
  return order.empty() ? "ISO" : "ISO, " + order;
}

// The effective user's entry in the user database, or nothing.
std::optional<passwd> UserEntry(std::array<char, 4096>& buffer) {
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  return pw;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::array<char, 4096> buffer{};
  const auto pw = UserEntry(buffer);
  return pw ? std::string(pw->pw_dir) : std::string();
}

std::string OsUserName() {
  std::array<char, 4096> buffer{};
  const auto pw = UserEntry(buffer);
  return pw ? std::string(pw->pw_name) : std::string();
}

// The socket folder libpq uses when no host is given.
constexpr const char* kDefaultSocketDir = "/var/run/postgresql";

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> ParseConnString(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (text.starts_with("postgresql://") || text.starts_with("postgres://")) {
    return {{}, base::Error("sql: connection URIs are not supported; use key=value pairs")};
  }
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (true) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i == n) break;
    const std::size_t keyStart = i;
    while (i < n && !IsBlank(text[i]) && text[i] != '=') ++i;
    std::string key(text.substr(keyStart, i - keyStart));
    while (i < n && IsBlank(text[i])) ++i;
    if (i == n || text[i] != '=') {
      return {{}, base::Error("missing \"=\" after \"" + key + "\" in connection info string")};
    }
    ++i;
    while (i < n && IsBlank(text[i])) ++i;
    std::string value;
    if (i < n && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == '\\' && i + 1 < n) {
          value.push_back(text[i + 1]);
          i += 2;
        } else if (text[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(text[i++]);
        }
      }
      if (!closed) {
        return {{}, base::Error("unterminated quoted string in connection info string")};
      }
    } else {
      while (i < n && !IsBlank(text[i])) {
        if (text[i] == '\\' && i + 1 < n) ++i;
        value.push_back(text[i++]);
      }
    }
    if (FindKey(key) == nullptr) {
      return {{}, base::Error("invalid connection option \"" + key + "\"")};
    }
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return {std::move(pairs), {}};
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

base::Result<Options> ResolveOptions(std::string_view connString, const Getenv& env) {
  auto [pairs, err] = ParseConnString(connString);
  if (err) return {{}, err};
  std::map<std::string, std::string, std::less<>> set;
  for (auto& [key, value] : pairs) set[key] = std::move(value);  // a later pair wins, as in libpq
  for (const Key& key : kKeys) {
    if (key.envvar == nullptr || set.contains(key.name)) continue;
    if (auto value = env(key.envvar)) set.emplace(std::string(key.name), std::move(*value));
  }
  for (const auto& [key, value] : set) {
    if (FindKey(key)->support == Support::kRefused) return {{}, Unsupported(key)};
  }
  if (auto modeErr = CheckModes(set)) return {{}, modeErr};

  auto get = [&](std::string_view key) {
    const auto it = set.find(key);
    return it == set.end() ? std::string() : it->second;
  };
  Options o;
  auto [requireAuth, requireErr] = RequireAuth::Parse(get("require_auth"));
  if (requireErr) return {{}, requireErr};
  o.requireAuth = std::move(requireAuth);
  o.host = get("host");
  o.hostaddr = get("hostaddr");
  for (const std::string* list : {&o.host, &o.hostaddr}) {
    if (list->find(',') != std::string::npos) {
      return {{}, base::Error("sql: lists of hosts are not supported (\"" + *list + "\")")};
    }
  }
  if (o.host.empty() && o.hostaddr.empty()) o.host = kDefaultSocketDir;
  if (const std::string port = get("port"); !port.empty()) {
    if (port.find(',') != std::string::npos) {
      return {{}, base::Error("sql: lists of ports are not supported (\"" + port + "\")")};
    }
    const auto number = ParseInt(port);
    if (!number) return {{}, InvalidInteger(port, "port")};
    if (*number < 1 || *number > 65535) {
      return {{}, base::Error("invalid port number: \"" + port + "\"")};
    }
    o.port = std::to_string(*number);
  }
  o.user = get("user");
  if (o.user.empty()) o.user = OsUserName();
  if (o.user.empty()) return {{}, base::Error("could not look up local user name")};
  o.dbname = get("dbname");
  if (o.dbname.empty()) o.dbname = o.user;
  o.password = get("password");
  o.applicationName = get("application_name");
  if (o.applicationName.empty()) o.applicationName = get("fallback_application_name");
  o.options = get("options");
  if (const std::string timeout = get("connect_timeout"); !timeout.empty()) {
    const auto seconds = ParseInt(timeout);
    if (!seconds) return {{}, InvalidInteger(timeout, "connect_timeout")};
    // libpq waits at least two seconds, so that rounding cannot make it give up at once.
    if (*seconds > 0) o.connectTimeout = std::chrono::seconds(std::max(*seconds, 2L));
  }
  if (auto zone = env("PGTZ")) o.timeZone = *zone;
  o.dateStyle = DateStyleFrom(env("PGDATESTYLE"));

  if (o.password.empty()) {
    std::string file = get("passfile");
    if (file.empty()) {
      const std::string home = HomeDirectory();
      if (!home.empty()) file = home + "/.pgpass";
    }
    if (!file.empty()) {
      // The file names a socket folder of the default kind, and no host, as "localhost".
      std::string host = o.hostaddr.empty() ? o.host : o.host.empty() ? o.hostaddr : o.host;
      if (host.empty() || host == kDefaultSocketDir) host = "localhost";
      if (auto password = PasswordFromFile(file, host, o.port, o.dbname, o.user)) {
        o.password = std::move(*password);
        o.passfile = file;
      }
    }
  }
  return {std::move(o), {}};
}

}  // namespace postgres
