#include "launcher/sandbox/executor_entry.hpp"

#include <cstdio>

namespace vesk::sandbox {

int sandbox_exec_main(int, char**) {
  std::fputs("vesk-sandbox-exec: the in-sandbox executor is not available in this build\n", stderr);
  return 2;
}

}  // namespace vesk::sandbox
