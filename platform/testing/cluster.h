// Helpers for the tests that run against the test PostgreSQL cluster that
// scripts/test starts: WEB_TEST_PG_CLUSTER names its folder, and
// WEB_TEST_PG_CONTROL the script that stops and starts it.
#ifndef PLATFORM_TESTING_CLUSTER_H_
#define PLATFORM_TESTING_CLUSTER_H_

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/testing/process.h"

namespace testkit {

// Why the database tests cannot run here, or nothing when they can.
inline std::optional<std::string> NoCluster() {
  if (std::getenv("WEB_TEST_PG_CLUSTER") != nullptr) return std::nullopt;
  return "WEB_TEST_PG_CLUSTER is unset: no test PostgreSQL cluster (scripts/test starts one)";
}

// Sets an environment variable (or removes it, for nothing) for the
// lifetime of the object. The tests are single-threaded.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> old_;
};

// Stops the test cluster and starts it again when it goes out of scope,
// however the test ends.
class StoppedCluster {
 public:
  StoppedCluster() : stopped_(Control("stop")) {}
  ~StoppedCluster() { Control("start"); }
  StoppedCluster(const StoppedCluster&) = delete;
  StoppedCluster& operator=(const StoppedCluster&) = delete;

  // True when the cluster was stopped.
  bool stopped() const { return stopped_; }

 private:
  static bool Control(const char* command) {
    const char* control = std::getenv("WEB_TEST_PG_CONTROL");
    const char* cluster = std::getenv("WEB_TEST_PG_CLUSTER");
    if (control == nullptr || cluster == nullptr) return false;
    return Run({control, command, cluster});
  }

  bool stopped_;
};

}  // namespace testkit

#endif  // PLATFORM_TESTING_CLUSTER_H_
