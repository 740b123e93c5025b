// vesk-dist-files: a build-time program (never installed) that writes the
// files installed beside the programs into one directory:
//   man/<page>.1                     vesk-launcher, vesk-install and one page
//                                    per subcommand (the build then compresses them)
//   completions/bash/vesk-launcher   completions/zsh/_vesk-launcher
//   completions/fish/vesk-launcher.fish
//   lib/vesk/jit-entitled.conf       lib/vesk/untrusted-parsers.conf
// Usage: vesk-dist-files OUTPUT_DIR VERSION. Exits 1 when a file cannot be written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "distgen/dist_files.hpp"
#include "install/cli.hpp"
#include "launcher/sandbox/app_lists.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "vesk-dist-files: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vesk-dist-files OUTPUT_DIR VERSION\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::string version = argv[2];
  using namespace vesk;
  const run::CommandReference cli = run::describe_command_line();

  // Pages of earlier runs go, so that a removed subcommand leaves no page behind.
  std::error_code ec;
  std::filesystem::remove_all(out / "man", ec);

  bool ok = write_file(out / "man" / (cli.name + ".1"), distgen::man_page(cli, cli, version));
  for (const auto& sub : cli.subcommands) {
    ok = write_file(out / "man" / (cli.name + "-" + sub.name + ".1"), distgen::man_page(cli, sub, version)) && ok;
  }
  // vesk-install: its page and one per command ("runtime install" is vesk-install-runtime-install).
  const run::CommandReference installer = install::describe_install_command_line();
  ok = write_file(out / "man" / (installer.name + ".1"), distgen::man_page(installer, installer, version)) && ok;
  for (const auto& sub : installer.subcommands) {
    std::string page = installer.name + "-" + sub.name;
    for (char& c : page) {
      if (c == ' ') c = '-';
    }
    ok = write_file(out / "man" / (page + ".1"), distgen::man_page(installer, sub, version)) && ok;
  }
  ok = write_file(out / "completions/bash" / cli.name, distgen::bash_completion(cli)) && ok;
  ok = write_file(out / "completions/zsh" / ("_" + cli.name), distgen::zsh_completion(cli)) && ok;
  ok = write_file(out / "completions/fish" / (cli.name + ".fish"), distgen::fish_completion(cli)) && ok;
  ok = write_file(out / "lib/vesk/jit-entitled.conf",
                  distgen::app_list_file("Apps whose seccomp filter allows JIT (writable and executable memory); "
                                         "one app id or \"prefix*\" per line.",
                                         sandbox::BUILTIN_JIT_ENTITLED)) &&
       ok;
  ok = write_file(out / "lib/vesk/untrusted-parsers.conf",
                  distgen::app_list_file("Apps that parse untrusted content and run with the hardened allocator; "
                                         "one app id or \"prefix*\" per line.",
                                         sandbox::BUILTIN_UNTRUSTED_PARSERS)) &&
       ok;
  return ok ? 0 : 1;
}
