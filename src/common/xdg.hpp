// Where the XDG base directories are: the data home, the runtime directory
// and the data directories. Each rule the platform uses has its own named
// function over the raw environment values (unset = nothing), so a caller
// picks its rule by name and tests can pass any values. The older rules are
// kept exactly as their callers have always applied them; the *_strict
// lookups and runtime_dir/data_dirs, meant for new code, ignore empty and
// relative values. RuntimeDirs holds the runtime directories of a launch.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::xdg {

// The raw values the lookups read; production fills it with from_process().
struct XdgEnv {
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> xdg_data_dirs;    // XDG_DATA_DIRS

  // The four variables of this process, as raw bytes.
  static XdgEnv from_process();
};

// The per-app directory rule: `xdg_data_home` when set and non-empty, else
// `home` + "/.local/share" when `home` is set and non-empty, else nothing.
// Relative values are taken as they are.
std::optional<std::filesystem::path> data_home_nonempty(const std::optional<std::string>& xdg_data_home,
                                                        const std::optional<std::string>& home);

// The registry rule: `xdg_data_home` whenever it is set, even empty, else
// `home` / ".local/share" whenever `home` is set, even empty, else nothing.
std::optional<std::filesystem::path> data_home_if_set(const std::optional<std::string>& xdg_data_home,
                                                      const std::optional<std::string>& home);

// The runtime-bundle rule: `xdg_data_home` when non-empty and absolute, else
// the first non-empty of `home` and `passwd_home` joined with ".local/share",
// else nothing.
std::optional<std::filesystem::path> data_home_absolute_xdg(const std::optional<std::string>& xdg_data_home,
                                                            const std::optional<std::string>& home,
                                                            const std::optional<std::string>& passwd_home);

// For new code: `xdg_data_home` when absolute, else `home` + "/.local/share"
// when `home` is absolute, else nothing (empty and relative values are ignored).
std::optional<std::filesystem::path> data_home_strict(const std::optional<std::string>& xdg_data_home,
                                                      const std::optional<std::string>& home);

// "/run/user/<uid>": the per-user directory a login session creates
// (pam_systemd), whatever XDG_RUNTIME_DIR says.
std::filesystem::path user_run_dir(uid_t uid);

// `xdg_runtime_dir` when absolute, else user_run_dir(`uid`).
std::filesystem::path runtime_dir(const std::optional<std::string>& xdg_runtime_dir, uid_t uid);

// The runtime directories of one launcher process, each by the rule of
// those who use it; computed here only, and passed to the steps.
struct RuntimeDirs {
  // runtime_dir(XDG_RUNTIME_DIR, effective uid): the platform's service
  // sockets and the grants of shared files.
  std::filesystem::path services;
  // runtime_dir(XDG_RUNTIME_DIR, real uid): host paths granted as devices
  // (the PipeWire socket).
  std::filesystem::path devices;
  // user_run_dir(real uid), never moved by XDG_RUNTIME_DIR: the per-launch
  // sockets of the egress gate and the portal proxy.
  std::filesystem::path launch_sockets;

  static RuntimeDirs from_process();
};

// For new code: the absolute pieces of the ":"-separated `xdg_data_dirs`, in
// order; "/usr/local/share", "/usr/share" when it is unset, empty, or holds
// no absolute piece at all (a value with nothing usable counts as unset).
std::vector<std::filesystem::path> data_dirs(const std::optional<std::string>& xdg_data_dirs);

// The home directory of user `uid` in the password database; nothing when
// there is no entry or it has no home.
std::optional<std::string> passwd_home(uid_t uid);

}  // namespace vesk::xdg
