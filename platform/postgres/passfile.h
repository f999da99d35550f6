// libpq's password file (~/.pgpass, or PGPASSFILE): lines of
// host:port:database:user:password, read only when no one but its owner
// may read it.
#ifndef PLATFORM_POSTGRES_PASSFILE_H_
#define PLATFORM_POSTGRES_PASSFILE_H_

#include <optional>
#include <string>
#include <string_view>

namespace postgres {

// The password for host, port, database and user in the password file
// `path` (lines of host:port:database:user:password, '*' matching anything,
// backslash escaping ':' and itself), or nothing.
std::optional<std::string> PasswordFromFile(const std::string& path, std::string_view host,
                                            std::string_view port, std::string_view dbname,
                                            std::string_view user);

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_PASSFILE_H_
