// vesk-sandbox-exec: the in-sandbox executor as a small image of its own.
// The launcher binds this file at /vesk-launcher and bwrap starts it as
// "/vesk-launcher __sandbox-exec ARGS -- PROGRAM [ARGS...]"; it runs the very
// code `vesk-launcher __sandbox-exec` runs (sandbox/executor.cpp), linked
// without the launcher's command line, logging, TOML or JSON, so that the
// second process of every launch starts as little as it can.
//
// There is no registration handoff here: bwrap starts the executor with a
// cleared environment, so the launcher's handoff variable never reaches it.
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "common/prefault.hpp"
#include "launcher/exit_status.hpp"
#include "launcher/sandbox/executor_entry.hpp"

namespace {

// Runs from .preinit_array, before the static constructors: the image's own
// pages are mapped in with one call each instead of faulting in one by one.
void prefault_at_start(int, char**, char**) {
  vesk::prefault_image();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const PREFAULT_AT_START)(int, char**, char**) = prefault_at_start;

constexpr std::string_view MODE = "__sandbox-exec";
constexpr std::string_view NOT_THE_MODE =
    "vesk-sandbox-exec: expects `__sandbox-exec` as its first argument; it is started by vesk-launcher inside "
    "the sandbox\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || MODE != argv[1]) {
    // Best effort: the status says it all when standard error is gone.
    (void)!::write(2, NOT_THE_MODE.data(), NOT_THE_MODE.size());
    return vesk::exit_status::EXECUTOR_USAGE;
  }
  return vesk::sandbox::sandbox_exec_main(argc - 2, argv + 2);
}
