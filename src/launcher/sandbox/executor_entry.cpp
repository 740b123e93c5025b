/*
 * Copies argv's argc entries into strings for run_executor, which never returns.
 */
#include "launcher/sandbox/executor_entry.hpp"

#include <string>
#include <vector>

#include "launcher/sandbox/executor.hpp"

namespace vesk::sandbox {

int sandbox_exec_main(int argc, char** argv) {
  run_executor(std::vector<std::string>(argv, argv + argc));
}

}  // namespace vesk::sandbox
