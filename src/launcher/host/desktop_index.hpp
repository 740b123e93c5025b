// The index of the host's visible applications: the desktop entries found in
// the XDG application directories and the Flatpak export directories,
// parsed, filtered for this desktop and de-duplicated, keyed by desktop-file
// id. `run-host` looks one id up in it.
//
// What is in these directories is outside input, and whatever wins an id
// here runs unconfined. So the search list takes only absolute directories
// (an empty or relative piece of XDG_DATA_DIRS, HOME or XDG_DATA_HOME would
// otherwise search below the current directory, where anyone may have left a
// file); only regular files count (a FIFO named x.desktop would block the
// read, a link to /dev/zero would never end), are opened non-blocking and
// are skipped above 1 MiB; and each directory is entered at most once per
// search directory, so links cannot multiply the walk.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/host/desktop_entry.hpp"

namespace vesk::host {

// The largest desktop file that is read; larger ones are skipped.
inline constexpr std::size_t MAX_DESKTOP_FILE_SIZE = 1024 * 1024;

// Directory levels read below a search directory (entries at depths 0 to 6).
inline constexpr int MAX_WALK_DEPTH = 6;

// How long a built index is reused without looking at the directories.
inline constexpr std::chrono::seconds INDEX_REUSE_PERIOD{5};

// A desktop file found in one search directory.
struct DesktopFile {
  std::string id;
  std::string path;

  bool operator==(const DesktopFile&) const = default;
};

struct DesktopEntryIndex {
  std::vector<DesktopEntry> entries;  // the visible entries

  // The first visible entry whose id equals `id` byte for byte.
  const DesktopEntry* find(std::string_view id) const;
};

// The search directories for `env`, in order, without repeats: the user's
// applications directory (XDG_DATA_HOME, else HOME/.local/share), each piece
// of XDG_DATA_DIRS (default /usr/local/share:/usr/share), the user's and the
// system's Flatpak exports. Empty and relative values and pieces are skipped.
std::vector<std::string> desktop_search_dirs(const EnvLookup& env);

// The desktop files below `dir` (depths 0 to 6, links to directories
// entered, regular files only) with their ids, in order of id. Unreadable
// parts are skipped.
std::vector<DesktopFile> find_desktop_files(const std::string& dir);

// Whether a TryExec value names an executable regular file: a path with
// "/" itself, else a file in an absolute directory of `path_var` (PATH).
bool try_exec_resolves(std::string_view try_exec, const std::optional<std::string>& path_var);

// True when `a` and `b` describe the same application (equal names ignoring
// ASCII case, and equal Exec values or a Flatpak export and a host entry
// tied by their startup WM class).
bool same_application(const DesktopEntry& a, const DesktopEntry& b);

// Scans `dirs` (in order) and builds the index, reading the locale and PATH
// from `env`. Never fails: what cannot be read is skipped.
DesktopEntryIndex scan_desktop_index(const std::vector<std::string>& dirs, const EnvLookup& env);

// A built index with the state that decides when it is reused: the time it
// was built and the search directories with their modification times.
class DesktopIndexCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The index for `env` at time `now`: the stored one within the reuse
  // period, or later while the directory list and modification times are
  // unchanged; otherwise a new scan. Thread-safe; a scan runs under the lock.
  std::shared_ptr<const DesktopEntryIndex> get(const EnvLookup& env, Clock::time_point now);

 private:
  struct DirStamp {
    std::string path;
    std::optional<timespec> mtime;  // none when stat fails

    bool operator==(const DirStamp& other) const;
  };
  static std::vector<DirStamp> stamps(const std::vector<std::string>& dirs);

  std::mutex mutex_;
  std::shared_ptr<const DesktopEntryIndex> index_;
  Clock::time_point built_{};
  std::vector<DirStamp> dirs_;
};

// The index of the current user and host, cached for the process.
std::shared_ptr<const DesktopEntryIndex> build_desktop_index();

// The first visible entry with `id` in the process's index, or nothing.
std::optional<DesktopEntry> find_desktop_entry(std::string_view id);

}  // namespace vesk::host
