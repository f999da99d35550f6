// The connection options of the "postgres" driver, read the way libpq reads
// them: a key=value connection string, then the environment for what the
// string leaves out, then the password file when no password is given.
//
// The string: `key = value` pairs separated by blanks; a value may stand in
// single quotes (then it may hold blanks), and a backslash takes the next
// character as it is, inside quotes or not.
//
// Environment variables read, each the default of one option:
//   PGHOST host, PGHOSTADDR hostaddr, PGPORT port, PGDATABASE dbname,
//   PGUSER user, PGPASSWORD password, PGPASSFILE passfile,
//   PGCONNECT_TIMEOUT connect_timeout, PGAPPNAME application_name,
//   PGOPTIONS options, PGCLIENTENCODING client_encoding, PGSSLMODE sslmode,
//   PGCHANNELBINDING channel_binding, PGGSSENCMODE gssencmode,
//   PGTARGETSESSIONATTRS target_session_attrs, PGREQUIREAUTH require_auth,
//   PGSERVICE service (refused);
// and two that are no option but go to the server at start-up:
//   PGTZ (TimeZone) and PGDATESTYLE (its field order; the style is always ISO).
//
// The password file is read by passfile.h.
//
// A key libpq does not know is an error in libpq's words; one it knows but
// this client does not support, or a value it cannot honour (TLS, GSSAPI,
// channel binding required, a session kind other than "any"), is an error
// naming it.
#ifndef PLATFORM_POSTGRES_OPTIONS_H_
#define PLATFORM_POSTGRES_OPTIONS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/postgres/require_auth.h"

namespace postgres {

// The pairs of a connection string, in order, values unescaped.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseConnString(
    std::string_view text);

// Reads an environment variable: its value, or nothing when it is unset.
using Getenv = std::function<std::optional<std::string>(const char*)>;

// The process environment.
std::optional<std::string> ProcessEnv(const char* name);

// Everything a connection needs to know, with defaults filled in.
struct Options {
  std::string host;      // a name, an address, or a socket folder (starts with '/')
  std::string hostaddr;  // a numeric address that skips resolving host, or empty
  std::string port = "5432";
  std::string user;
  std::string dbname;
  std::string password;           // empty: none
  std::string passfile;           // where the password came from, when it came from a file
  std::string applicationName;    // empty: not sent
  std::string options;            // the server's command-line options, or empty
  std::string timeZone;           // from PGTZ, or empty
  std::string dateStyle = "ISO";  // the DateStyle asked for at start-up
  std::optional<std::chrono::seconds> connectTimeout;  // per address tried
  RequireAuth requireAuth;                             // the methods the server may use
};

// The options for `connString` with `env` supplying the defaults and the
// password file consulted as libpq does (skipped when its mode is wider
// than 0600).
base::Result<Options> ResolveOptions(std::string_view connString, const Getenv& env = ProcessEnv);

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_OPTIONS_H_
