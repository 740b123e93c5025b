// vesk-launcher's entry: the start-up order and dispatch, nothing else.
//   1. the launch-registration handoff (before anything else);
//   2. the in-sandbox executor divert (never reaches logging or the parser);
//   3. logging; 4. the command line; 5. dispatch.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "launcher/exit_status.hpp"
#include "launcher/run/cli.hpp"
#include "launcher/run/dispatch.hpp"
#include "launcher/run/startup.hpp"
#include "launcher/sandbox/executor_entry.hpp"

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
