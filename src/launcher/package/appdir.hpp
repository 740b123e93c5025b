// Per-app state directories: every app gets one writable directory per room
// (collaboration workspace) and package, DATA/vesk-rooms/ROOM/PKG in the
// user's data home, bound at /run/vesk/app with HOME and the XDG base
// directories pointing into it. In the personal room, state an app wrote
// before directories were split by room (DATA/PKG) is copied in once; the
// marker .vesk-adopted-from records the outcome.
//
// The app can write into its own directory (and, while another instance of
// it runs, change it under us), so below the data home nothing is reached
// through a path: every directory is opened relative to its parent with
// O_NOFOLLOW, and the marker and copied files are created exclusively. A
// symbolic link planted where one of our directories belongs refuses the
// launch; one planted as the marker only stops adoption.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/bwrap/sandbox_command.hpp"
#include "launcher/launch_error.hpp"

namespace vesk::package {

// The variables that place the data home; each is the raw value when set.
struct AppDirEnv {
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;           // HOME

  static AppDirEnv from_process();
};

// XDG_DATA_HOME when set and non-empty, else HOME/.local/share when HOME is
// set and non-empty, else nothing.
std::optional<std::filesystem::path> data_home(const AppDirEnv& env);

// FNV-1a, 64-bit, over `bytes`.
std::uint64_t fnv1a64(std::string_view bytes);

// The directory name of the room `workspace_id` ("personal" when absent or blank).
std::string room_name(const std::optional<std::string>& workspace_id);

// The directory name of the package `app_id` (the effective app id).
std::string package_dir_name(std::string_view app_id);

// The host path of the directory of `app_id` in the room `workspace_id`
// under the data home of `env`, without making it; NoDataHome without a
// data home.
std::expected<std::filesystem::path, LaunchError> app_dir_path(std::string_view app_id,
                                                               const std::optional<std::string>& workspace_id,
                                                               const AppDirEnv& env);

// Creates (or finds) the directory of `app_id` in the room `workspace_id`
// under the data home of `env`, with .local/share, .local/state, .config and
// .cache inside, adopts pre-partition state in the personal room, and
// returns the directory's host path. Fails with NoDataHome or AppDirCreate;
// adoption problems are logged and never fail.
std::expected<std::filesystem::path, LaunchError> prepare_app_dir(std::string_view app_id,
                                                                  const std::optional<std::string>& workspace_id,
                                                                  const AppDirEnv& env);

// Appends the bind of `app_dir` at /run/vesk/app and the six variables
// (VESK_APP_DIR, HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME) that point into it. Meant to run inside a splice step.
void app_dir_binds(bwrap::SandboxCommand& command, const std::filesystem::path& app_dir);

}  // namespace vesk::package
