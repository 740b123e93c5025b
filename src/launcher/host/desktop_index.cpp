// Desktop entry index: the search list, a breadth-first walk of each
// directory through directory descriptors (openat, fstatat), the bounded
// read of each file, and the ordered steps of building (first directory
// wins an id, Hidden masks it, then the desktop filters and the
// de-duplication), plus the process-wide cache.
#include "launcher/host/desktop_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/dir_stream.hpp"
#include "common/fd_io.hpp"
#include "common/program_path.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"

namespace vesk::host {

namespace {

// The system Flatpak exports are always added last, whatever the environment holds.
constexpr std::string_view SYSTEM_FLATPAK_EXPORTS = "/var/lib/flatpak/exports/share/applications";
constexpr std::string_view DESKTOP_SUFFIX = ".desktop";

// O_DIRECTORY makes openat fail on anything but a directory or a link to one, so a file is never
// queued for walking.
constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool is_absolute(std::string_view p) {
  return !p.empty() && p.front() == '/';
}

// A '/' is added only when `dir` lacks one, so "/usr/share" and "/usr/share/" both give
// "/usr/share/applications".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The variable's value when it is set and an absolute path.
std::optional<std::string> absolute_var(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || !is_absolute(*v)) return std::nullopt;
  return v;
}

// Names are lower-cased in ASCII before comparing, so "Maredo" and "MAREDO" both match
// CURRENT_DESKTOP.
bool shares_desktop_name(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return ascii_lower(n) == CURRENT_DESKTOP; });
}

// The filters of the index, in their order; true when the entry stays visible.
bool is_visible(const DesktopEntry& e, const std::optional<std::string>& path_var) {
  if (e.type != EntryType::Application) return false;
  if (!e.exec) return false;
  if (e.no_display) return false;
  // An empty OnlyShowIn allows every desktop, while a non-empty one must name this one. NotShowIn
  // is still checked after that.
  if (!e.only_show_in.empty() && !shares_desktop_name(e.only_show_in)) return false;
  if (shares_desktop_name(e.not_show_in)) return false;
  // The only filter that touches the filesystem. An entry without TryExec is not tested.
  if (e.try_exec && !try_exec_resolves(*e.try_exec, path_var)) return false;
  return true;
}

// A Flatpak export `f` and a host entry `h` tied by their startup WM class.
bool tied_by_wm_class(const DesktopEntry& f, const DesktopEntry& h) {
  // Needs `f` to have a Flatpak app id, and same_application calls it only that way. Both WM
  // classes must equal that id exactly, case included.
  return f.startup_wm_class && h.startup_wm_class && *f.startup_wm_class == *f.flatpak_app_id &&
         *h.startup_wm_class == *f.flatpak_app_id;
}

}  // namespace

const DesktopEntry* DesktopEntryIndex::find(std::string_view id) const {
  for (const auto& e : entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

std::vector<std::string> desktop_search_dirs(const EnvLookup& env) {
  std::vector<std::string> dirs;
  // A repeated directory keeps its first, higher-priority place.
  auto add = [&](std::string d) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  const auto home = absolute_var(env, "HOME");
  // The user's directory comes first, so its files win ids over system ones. Whether a directory
  // results is left to xdg::data_home_strict.
  if (auto data_home = xdg::data_home_strict(env("XDG_DATA_HOME"), env("HOME"))) {
    add(join(data_home->native(), "applications"));
  }
  for (const auto& dir : xdg::data_dirs(env("XDG_DATA_DIRS"))) add(join(dir.native(), "applications"));
  // The user's Flatpak exports are searched only when HOME is absolute.
  if (home) add(join(*home, ".local/share/flatpak/exports/share/applications"));
  add(std::string(SYSTEM_FLATPAK_EXPORTS));
  return dirs;
}

std::vector<DesktopFile> find_desktop_files(const std::string& dir) {
  struct Pending {
    UniqueFd fd;
    std::string rel;  // "" for the search directory itself, else "a/b/"
    int depth;        // depth of the directory's entries
  };
  std::vector<DesktopFile> files;
  std::set<std::pair<dev_t, ino_t>> entered;
  std::deque<Pending> queue;

  // Opens `name` below `parent` (following links) unless already entered.
  auto enter = [&](int parent, const char* name, std::string rel, int depth) {
    // Opening follows links. The (dev, ino) set stops a loop of links, or two links to one
    // directory, from being walked twice in one search directory.
    UniqueFd fd(::openat(parent, name, DIR_OPEN_FLAGS));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return;
    if (!entered.insert({st.st_dev, st.st_ino}).second) return;
    queue.push_back(Pending{std::move(fd), std::move(rel), depth});
  };
  // The root is queued at depth 0 with an empty prefix, so its own files get unprefixed ids.
  enter(AT_FDCWD, dir.c_str(), "", 0);

  // Breadth first, so a directory reachable twice is read at its shallowest place.
  while (!queue.empty()) {
    Pending current = std::move(queue.front());
    queue.pop_front();
    auto stream = DirStream::from_fd(current.fd.get());
    if (!stream) continue;
    const int fd = stream->fd();
    std::vector<std::pair<std::string, unsigned char>> names;
    while (true) {
      auto next = stream->next();
      if (!next || !*next) break;  // a read error ends this directory like its end
      names.emplace_back(std::move((*next)->name), (*next)->type);
    }
    // Sorting the names makes the walk, and so which path of a directory reached twice is kept,
    // independent of the order the filesystem returns them in.
    std::sort(names.begin(), names.end());
    for (auto& [name, dtype] : names) {
      const bool desktop_name = name.size() >= DESKTOP_SUFFIX.size() && name.ends_with(DESKTOP_SUFFIX);
      unsigned char kind = dtype;
      // fstatat follows links, so a link to a desktop file counts as a regular file. FIFOs,
      // devices and sockets become DT_UNKNOWN and are skipped.
      if (kind == DT_LNK || kind == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, 0) != 0) continue;
        kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (kind == DT_DIR) {
        // Subdirectories are entered only below depth 6, so entries exist at depths 0 to
        // MAX_WALK_DEPTH.
        if (current.depth < MAX_WALK_DEPTH) enter(fd, name.c_str(), current.rel + name + "/", current.depth + 1);
      } else if (kind == DT_REG && desktop_name) {
        std::string id = current.rel + name.substr(0, name.size() - DESKTOP_SUFFIX.size());
        // The relative path becomes the id: "kde/org.x.desktop" gives "kde-org.x". So
        // "kde-org.x.desktop" would share that id.
        std::replace(id.begin(), id.end(), '/', '-');
        // A root file named just ".desktop" gives an empty id and is skipped.
        if (id.empty()) continue;
        files.push_back(DesktopFile{std::move(id), join(dir, current.rel + name)});
      }
    }
  }
  // Sorting by id and then path means the smaller path is tried first when two paths share an id.
  std::sort(files.begin(), files.end(),
            [](const DesktopFile& a, const DesktopFile& b) { return std::tie(a.id, a.path) < std::tie(b.id, b.path); });
  return files;
}

bool try_exec_resolves(std::string_view try_exec, const std::optional<std::string>& path_var) {
  const std::string_view name = trim_unicode_whitespace(try_exec);
  if (name.empty()) return false;
  // Any '/' makes the value a path that is tested directly, relative paths included.
  if (name.find('/') != std::string_view::npos) {
    return passes_program_test(std::string(name), ProgramTest::ExecutableRegularFile);
  }
  if (!path_var) return false;
  // A relative piece would look below the current directory.
  return find_in_path(name, *path_var, ProgramTest::ExecutableRegularFile).has_value();
}

bool same_application(const DesktopEntry& a, const DesktopEntry& b) {
  // Missing names compare as "", so two unnamed entries pass this first test.
  if (!ascii_iequals(a.name.value_or(""), b.name.value_or(""))) return false;
  if (a.exec && b.exec && *a.exec == *b.exec) return true;
  // Two host entries, or two Flatpak exports, with different Exec values never match. Only a mixed
  // pair can be tied by WM class.
  if (a.flatpak_app_id.has_value() == b.flatpak_app_id.has_value()) return false;
  return a.flatpak_app_id ? tied_by_wm_class(a, b) : tied_by_wm_class(b, a);
}

DesktopEntryIndex scan_desktop_index(const std::vector<std::string>& dirs, const EnvLookup& env) {
  const std::vector<std::string> locales = locale_candidates(env);
  const std::optional<std::string> path_var = env("PATH");

  std::unordered_set<std::string> taken;  // ids provided or masked by an earlier directory
  std::map<std::string, DesktopEntry> candidates;
  for (const auto& dir : dirs) {
    for (auto& file : find_desktop_files(dir)) {
      // An earlier directory keeps an id even when its entry is later filtered out as not visible.
      if (taken.contains(file.id)) continue;
      auto text = read_file_bounded(file.path, MAX_DESKTOP_FILE_SIZE);
      if (!text || !is_valid_utf8(*text)) continue;
      auto entry = parse_desktop_entry(*text, file.id, file.path, locales);
      // An oversized, invalid or headerless file does not take its id. A later path with the same
      // id, in this directory or a later one, can still provide it.
      if (!entry) continue;
      taken.insert(file.id);
      // A Hidden entry still takes its id, masking that id in every later directory, but is never
      // a candidate.
      if (entry->hidden) continue;
      // Being a std::map, candidates is visited below in byte order of id, which decides which of
      // two duplicates is met first.
      candidates.emplace(file.id, std::move(*entry));
    }
  }

  // Accepted entries, with their positions grouped by lower-cased name: only
  // entries of equal names can describe the same application.
  DesktopEntryIndex index;
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  for (auto& [id, entry] : candidates) {
    if (!is_visible(entry, path_var)) continue;
    // References to unordered_map elements survive rehashing, and nothing is inserted while
    // `same_name` is used.
    auto& same_name = by_name[ascii_lower(entry.name.value_or(""))];
    bool duplicate = false;
    for (std::size_t pos : same_name) {
      DesktopEntry& accepted = index.entries[pos];
      if (!same_application(accepted, entry)) continue;
      duplicate = true;
      // A Flatpak export replaces an accepted host duplicate in place, so the stored positions
      // stay valid. Otherwise the entry accepted first stays.
      if (entry.flatpak_app_id && !accepted.flatpak_app_id) accepted = std::move(entry);
      break;
    }
    if (duplicate) continue;
    same_name.push_back(index.entries.size());
    index.entries.push_back(std::move(entry));
  }
  return index;
}

bool DesktopIndexCache::DirStamp::operator==(const DirStamp& other) const {
  // Two failed stats compare equal, so a directory that is still missing causes no rescan.
  if (path != other.path || mtime.has_value() != other.mtime.has_value()) return false;
  return !mtime || (mtime->tv_sec == other.mtime->tv_sec && mtime->tv_nsec == other.mtime->tv_nsec);
}

std::vector<DesktopIndexCache::DirStamp> DesktopIndexCache::stamps(const std::vector<std::string>& dirs) {
  std::vector<DirStamp> out;
  for (const auto& d : dirs) {
    struct stat st {};
    std::optional<timespec> mtime;
    // stat follows links. Only each search directory's own mtime is recorded, which changes when
    // names directly in it are added, removed or renamed.
    if (::stat(d.c_str(), &st) == 0) mtime = st.st_mtim;
    out.push_back(DirStamp{d, mtime});
  }
  return out;
}

std::shared_ptr<const DesktopEntryIndex> DesktopIndexCache::get(const EnvLookup& env, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Within the reuse period the stored index is returned without touching the filesystem.
  if (index_ && std::chrono::duration_cast<std::chrono::seconds>(now - built_) < INDEX_REUSE_PERIOD) return index_;
  const std::vector<std::string> dirs = desktop_search_dirs(env);
  std::vector<DirStamp> current = stamps(dirs);
  if (index_ && current == dirs_) {
    // Unchanged stamps restart the reuse period, so the next five seconds again skip the stat
    // calls.
    built_ = now;
    return index_;
  }
  // Callers still holding the old shared_ptr keep that index alive; the cache drops only its own
  // reference.
  index_ = std::make_shared<const DesktopEntryIndex>(scan_desktop_index(dirs, env));
  built_ = now;
  dirs_ = std::move(current);
  return index_;
}

std::shared_ptr<const DesktopEntryIndex> build_desktop_index() {
  // A function-local static is initialized once even under concurrent first calls, and every later
  // call shares its lock and index.
  static DesktopIndexCache cache;
  return cache.get(process_env(), DesktopIndexCache::Clock::now());
}

std::optional<DesktopEntry> find_desktop_entry(std::string_view id) {
  const auto index = build_desktop_index();
  // The entry is copied out, so the result stays valid after the index is replaced.
  if (const DesktopEntry* e = index->find(id)) return *e;
  return std::nullopt;
}

}  // namespace vesk::host
