// vesk-launcher's entry: the start-up order and dispatch, nothing else.
//   0. before any static constructor: the pages the process is going to
//      touch are mapped in ahead (a page fault is dear on the virtual
//      machines the platform runs on; see common/prefault.hpp);
//   1. the launch-registration handoff (before anything else of ours);
//   2. the in-sandbox executor divert (never reaches logging or the parser);
//   3. logging; 4. the command line; 5. dispatch.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/prefault.hpp"
#include "launcher/exit_status.hpp"
#include "launcher/run/cli.hpp"
#include "launcher/run/dispatch.hpp"
#include "launcher/run/startup.hpp"
#include "launcher/sandbox/executor_entry.hpp"

namespace {

// Heap and stack the launcher's own path touches, with room to spare; the
// executor uses a few pages of each and would pay more for mapping these
// than for its faults.
constexpr std::size_t LAUNCHER_HEAP_BYTES = 256 * 1024;
constexpr std::size_t LAUNCHER_STACK_BYTES = 64 * 1024;

// Runs from .preinit_array: after the C library has started, before the
// static constructors (so their pages are mapped already). It calls nothing
// that needs a constructor of ours.
void prefault_at_start(int argc, char** argv, char**) {
  vesk::prefault_image();
  if (argc >= 2 && std::strcmp(argv[1], "__sandbox-exec") == 0) return;
  vesk::prefault_heap(LAUNCHER_HEAP_BYTES);
  vesk::prefault_stack(LAUNCHER_STACK_BYTES);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const PREFAULT_AT_START)(int, char**, char**) = prefault_at_start;

}  // namespace

int main(int argc, char** argv) {
  if (auto handoff = vesk::run::consume_launch_registration(); !handoff) {
    std::fprintf(stderr, "vesk-launcher: %s\n", handoff.error().c_str());
    return vesk::exit_status::REGISTRATION_FAILED;
  }

  if (argc >= 2 && std::strcmp(argv[1], "__sandbox-exec") == 0) {
    return vesk::sandbox::sandbox_exec_main(argc - 2, argv + 2);
  }

  vesk::log::init_from_env();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = vesk::run::parse_command_line(args);
  if (!parsed.command) {
    std::cout << parsed.out;
    std::cout.flush();
    std::cerr << parsed.err;
    std::cerr.flush();
    return parsed.status;
  }
  return vesk::run::dispatch(*parsed.command);
}
