// Command-line options of the simulators: "--name VALUE" or "--name=VALUE", and flags.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sims {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Args {
 public:
  Args(int argc, char** argv) : argc_(argc), argv_(argv) {}

  bool done() const { return index_ >= argc_; }
  std::string_view current() const { return argv_[index_]; }

  // True, and moves on, when the current argument is the flag `name`.
  bool flag(std::string_view name) {
    if (done() || current() != name) return false;
    ++index_;
    return true;
  }

  // The option's value when the current argument is `name`; throws when the value is missing.
  std::optional<std::string> value(std::string_view name) {
    if (done()) return std::nullopt;
    const auto arg = current();
    if (arg == name) {
      if (index_ + 1 >= argc_) throw UsageError(std::string(name) + " needs a value");
      index_ += 2;
      return std::string(argv_[index_ - 1]);
    }
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      ++index_;
      return std::string(arg.substr(name.size() + 1));
    }
    return std::nullopt;
  }

 private:
  int argc_;
  char** argv_;
  int index_ = 1;
};

}  // namespace sims
