// The PostgreSQL client of the SQL layer (platform/sql): a driver of the
// frontend/backend protocol, version 3, of its own, which programs get by
// linking the `postgres` library; it registers itself under kDriverName
// before main runs, so that sql::Open(kDriverName, connString) finds it.
// Nothing else of the module is meant for other modules: options.h lists
// the connection options and environment variables it reads, login.h what
// its login refuses.
#ifndef PLATFORM_POSTGRES_POSTGRES_H_
#define PLATFORM_POSTGRES_POSTGRES_H_

#include <string_view>

namespace postgres {

// The name the driver is registered under with platform/sql.
inline constexpr std::string_view kDriverName = "postgres";

}  // namespace postgres

#endif  // PLATFORM_POSTGRES_POSTGRES_H_
