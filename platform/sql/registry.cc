#include <functional>
#include <map>
#include <mutex>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace sql {
namespace {

struct Registry {
  // Drivers register from static initialisers, possibly of other libraries,
  // and tests may add their own later; a lookup per Open is cheap next to
  // the connection that follows, so one lock keeps it simple.
  std::mutex mu;
  std::map<std::string, std::unique_ptr<driver::Driver>, std::less<>> drivers;
};

// Built on first use, so that registering from any static initialiser works
// whatever the order in which the linker placed them.
Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: drivers outlive every handle
  return *registry;
}

}  // namespace

bool Register(std::string name, std::unique_ptr<driver::Driver> driver) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  return registry.drivers.try_emplace(std::move(name), std::move(driver)).second;
}

const driver::Driver* LookupDriver(std::string_view name) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  const auto it = registry.drivers.find(name);
  return it == registry.drivers.end() ? nullptr : it->second.get();
}

base::Result<DB> Open(std::string_view driverName, std::string connString) {
  const driver::Driver* driver = LookupDriver(driverName);
  if (driver == nullptr) {
    return {DB(), base::Error("sql: unknown driver \"" + std::string(driverName) +
                              "\" (is it linked into this program?)")};
  }
  return {DB(driver, std::move(connString)), {}};
}

}  // namespace sql
