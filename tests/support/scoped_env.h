// Sets (or, with nullopt, unsets) an environment variable for one scope and
// puts the old value back afterwards. Tests run one to a process, so the
// change is seen by the code under test and by nothing else.
#ifndef NORVANE_TESTS_SUPPORT_SCOPED_ENV_H_
#define NORVANE_TESTS_SUPPORT_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace norvane::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_SCOPED_ENV_H_
