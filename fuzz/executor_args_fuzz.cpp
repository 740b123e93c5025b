// The in-sandbox executor's arguments: the input split at NUL bytes into
// the argument vector after "__sandbox-exec".
#include "fuzz/fuzz_support.hpp"
#include "launcher/sandbox/executor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  auto args = sandbox::parse_executor_args(fuzz::split_on_nul(fuzz::as_text(data, size)));
  if (!args) {
    (void)args.error().message();
    return 0;
  }
  VESK_FUZZ_CHECK(!args->command.empty());
  (void)sandbox::executor_report(sandbox::LandlockOutcome::FullyEnforced, *args);
  if (auto ranges = sandbox::ambient_fd_ranges(args->keep_fds)) {
    for (const auto& r : *ranges) VESK_FUZZ_CHECK(r.first <= r.last && r.first >= 3);
  }
  return 0;
}
