// Desktop entry index against GLib: 5,000 generated desktop entries (about
// the size and shape of real ones: dozens of translations, lists, an action)
// spread over a data home, two data directories (one with nested
// directories) and a Flatpak export directory, some ids repeated across
// directories. Each round indexes them once in a fresh child process, so
// neither side has a warm in-process cache: our build_desktop_index()
// against GLib's g_app_info_get_all() over the same directories (the
// Flatpak exports are on XDG_DATA_DIRS, where GLib looks for them). GLib's
// type system is set up before its clock starts; only the indexing counts.
// Prints the median of each side and the ratio ours / GLib (goal <= 0.5).
//
// Usage: desktop_index_bench [ROUNDS] (default 15). The operating system's
// page cache is left as it is: dropping it would disturb the whole machine.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launcher/host/desktop_index.hpp"

#ifdef VESK_HAVE_GLIB
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr int ENTRIES = 5000;
constexpr const char* LOCALES[] = {"ar", "be", "bg", "ca", "cs", "da",    "de",    "el",      "es", "et",
                                   "eu", "fi", "fr", "gl", "he", "hr",    "hu",    "id",      "it", "ja",
                                   "ko", "lt", "nl", "pl", "pt", "pt_BR", "ro",    "ru",      "sk", "sl",
                                   "sr", "sv", "tr", "uk", "vi", "zh_CN", "zh_TW", "sr@latin"};

std::string entry_text(int n) {
  const std::string id = std::to_string(n);
  std::string t = "[Desktop Entry]\nVersion=1.0\nType=Application\nName=Application " + id + "\n";
  for (const char* l : LOCALES) t += std::string("Name[") + l + "]=Anwendung " + id + " " + l + "\n";
  t += "GenericName=Text Editor\n";
  for (const char* l : LOCALES) t += std::string("GenericName[") + l + "]=Textbearbeitung " + l + "\n";
  t += "Comment=Edit text files of every kind, quickly\n";
  for (const char* l : LOCALES) t += std::string("Comment[") + l + "]=Textdateien bearbeiten, schnell " + l + "\n";
  t += "Keywords=text;editor;notes;\nExec=/usr/bin/true --app=" + id + " %U\nIcon=app-" + id + "\nTerminal=false\n";
  if (n % 10 == 0) t += "TryExec=/bin/sh\n";
  if (n % 17 == 0) t += "NoDisplay=true\n";
  t += "Categories=Utility;TextEditor;GTK;\nMimeType=text/plain;text/x-c;text/x-c++;application/x-shellscript;\n";
  t += "StartupNotify=true\nStartupWMClass=app-" + id + "\nActions=new-window;\n\n";
  t += "[Desktop Action new-window]\nName=New Window\n";
  for (int i = 0; i < 10; ++i) t += std::string("Name[") + LOCALES[i] + "]=Neues Fenster\n";
  t += "Exec=/usr/bin/true --app=" + id + " --new-window\n";
  return t;
}

struct Fixture {
  fs::path root;
  std::string home, data_home, data_dirs;
};

Fixture make_fixture() {
  char tmpl[] = "/tmp/vesk-desktop-bench.XXXXXX";
  Fixture f;
  f.root = ::mkdtemp(tmpl);
  f.home = (f.root / "home").string();
  f.data_home = (f.root / "data").string();
  const fs::path sys1 = f.root / "sys1", sys2 = f.root / "sys2";
  const fs::path flatpak = f.root / "home/.local/share/flatpak/exports/share";
  f.data_dirs = sys1.string() + ":" + sys2.string() + ":" + flatpak.string();
  for (int n = 0; n < ENTRIES; ++n) {
    fs::path file;
    const int slot = n % 20;
    if (slot < 8) {
      file = fs::path(f.data_home) / "applications" / ("org.example.App" + std::to_string(n));
    } else if (slot < 13) {
      file = sys1 / "applications" / ("vendor" + std::to_string(n % 5)) / ("app" + std::to_string(n));
    } else if (slot < 18) {
      file = sys2 / "applications" / ("org.example.App" + std::to_string(n - 13));  // some ids shadowed
    } else {
      file = flatpak / "applications" / ("org.flatpak.App" + std::to_string(n));
    }
    file += ".desktop";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << entry_text(n);
  }
  return f;
}

// Runs `work` in a child process and returns the nanoseconds it reported.
long long in_child(const std::function<long long()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long long ns = work();
    if (::write(fds[1], &ns, sizeof ns) != sizeof ns) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  long long ns = -1;
  if (::read(fds[0], &ns, sizeof ns) != sizeof ns) ns = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ns;
}

long long elapsed_ns(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

long long ours() {
  const auto start = std::chrono::steady_clock::now();
  const auto index = vesk::host::build_desktop_index();
  const long long ns = elapsed_ns(start);
  if (index->entries.empty()) return -1;
  return ns;
}

#ifdef VESK_HAVE_GLIB
long long glib() {
  g_type_ensure(G_TYPE_DESKTOP_APP_INFO);
  (void)g_get_language_names();
  const auto start = std::chrono::steady_clock::now();
  GList* all = g_app_info_get_all();
  const long long ns = elapsed_ns(start);
  if (all == nullptr) return -1;
  g_list_free_full(all, g_object_unref);
  return ns;
}
#endif

double median_ms(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef VESK_HAVE_GLIB
  (void)argc;
  (void)argv;
  std::puts("desktop_index_bench: built without GLib (libglib2.0-dev); nothing to compare against");
  return 0;
#else
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const Fixture f = make_fixture();
  ::setenv("HOME", f.home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", f.data_home.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", f.data_dirs.c_str(), 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");

  const std::size_t visible =
      in_child([] { return static_cast<long long>(vesk::host::build_desktop_index()->entries.size()); });
  std::vector<long long> ours_ns, glib_ns;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which side goes first, so neither always finds the other's page-cache state.
    if (r % 2 == 0) {
      ours_ns.push_back(in_child(ours));
      glib_ns.push_back(in_child(glib));
    } else {
      glib_ns.push_back(in_child(glib));
      ours_ns.push_back(in_child(ours));
    }
  }
  std::error_code ec;
  fs::remove_all(f.root, ec);
  if (std::count(ours_ns.begin(), ours_ns.end(), -1) || std::count(glib_ns.begin(), glib_ns.end(), -1)) {
    std::printf("desktop_index_bench: a round failed (ours %lld, GLib %lld)\n",
                *std::min_element(ours_ns.begin(), ours_ns.end()), *std::min_element(glib_ns.begin(), glib_ns.end()));
    return 1;
  }
  const double a = median_ms(ours_ns), b = median_ms(glib_ns);
  std::printf("entries: %d generated, %zu visible in our index; rounds: %d\n", ENTRIES, visible, rounds);
  std::printf("build_desktop_index: %.2f ms (median)\n", a);
  std::printf("g_app_info_get_all:  %.2f ms (median)\n", b);
  std::printf("ratio ours / GLib: %.3f (goal <= 0.5)\n", a / b);
  return 0;
#endif
}
