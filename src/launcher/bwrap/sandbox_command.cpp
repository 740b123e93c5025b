// Splicing takes the entrypoint token off the end, lets the step append, and
// puts the token back, so no step needs to know where the token is. A
// command that has lost its token (only possible through misuse) is an error
// rather than a guess.
#include "launcher/bwrap/sandbox_command.hpp"

#include "common/utf8.hpp"

namespace vesk::bwrap {

void SandboxCommand::push_bind(std::string_view option, const std::filesystem::path& source,
                               const std::filesystem::path& destination) {
  args_.emplace_back(option);
  args_.push_back(display_path(source));
  args_.push_back(display_path(destination));
}

void SandboxCommand::push_setenv(std::string_view name, std::string_view value) {
  args_.emplace_back("--setenv");
  args_.emplace_back(name);
  args_.emplace_back(value);
}

std::expected<void, LaunchError> SandboxCommand::splice(const std::function<void(SandboxCommand&)>& step) {
  if (args_.empty()) return std::unexpected(LaunchError::lost_entrypoint_token());
  std::string token = std::move(args_.back());
  args_.pop_back();
  step(*this);
  args_.push_back(std::move(token));
  return {};
}

std::expected<void, LaunchError> SandboxCommand::splice_fallible(
    const std::function<std::expected<void, LaunchError>(SandboxCommand&)>& step) {
  if (args_.empty()) return std::unexpected(LaunchError::lost_entrypoint_token());
  std::string token = std::move(args_.back());
  args_.pop_back();
  if (auto r = step(*this); !r) return r;
  args_.push_back(std::move(token));
  return {};
}

}  // namespace vesk::bwrap
