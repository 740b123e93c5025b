// Entry of the in-sandbox executor mode (`vesk-launcher __sandbox-exec ...`).
#pragma once

namespace vesk::sandbox {

// Runs the executor with the arguments after `__sandbox-exec`; returns only
// with the exit status of a failure.
int sandbox_exec_main(int argc, char** argv);

}  // namespace vesk::sandbox
