// SandboxCommand: the bwrap argument list of one launch, as data. The base
// command ends with the entrypoint token (the program bwrap starts); every
// later step adds its arguments in front of that token through splice(), so
// bwrap sees every option before the program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/launch_error.hpp"

namespace vesk::bwrap {

class SandboxCommand {
 public:
  SandboxCommand() = default;

  // Appends one argument (used while the base command is built).
  void push(std::string arg) { args_.push_back(std::move(arg)); }
  void push(std::string_view arg) { args_.emplace_back(arg); }
  void push(const char* arg) { args_.emplace_back(arg); }

  // Appends `option`, then the display forms of `source` and `destination`.
  void push_bind(std::string_view option, const std::filesystem::path& source,
                 const std::filesystem::path& destination);

  // Appends "--setenv", `name`, `value`.
  void push_setenv(std::string_view name, std::string_view value);

  // The splice protocol: removes the entrypoint token, lets `step` append its
  // arguments, and puts the token back. Fails with LostEntrypointToken, and
  // changes nothing, when the command is empty.
  [[nodiscard]] std::expected<void, LaunchError> splice(const std::function<void(SandboxCommand&)>& step);

  // Like splice(), for a step that can fail after the token was removed: on
  // failure the token stays removed and the launch is abandoned.
  [[nodiscard]] std::expected<void, LaunchError> splice_fallible(
      const std::function<std::expected<void, LaunchError>(SandboxCommand&)>& step);

  const std::vector<std::string>& args() const { return args_; }
  bool empty() const { return args_.empty(); }

 private:
  std::vector<std::string> args_;
};

}  // namespace vesk::bwrap
