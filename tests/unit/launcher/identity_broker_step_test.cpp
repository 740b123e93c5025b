// The launcher's report of a broker that ended with an error: the event the
// library leaves to the launcher, under the launcher's own target.
#include "launcher/run/identity_broker_step.hpp"

#include <gtest/gtest.h>

#include "../log_capture.hpp"

namespace vesk::run {
namespace {

TEST(LogBrokerEnd, DebugEventUnderTheRunTarget) {
  testing_support::LogCapture logs;
  log::set_filter(log::Filter{log::Level::Debug, {}});
  log_broker_end(IoError(IoKind::InvalidData, "broker frame too large"));
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0], "DEBUG launcher::run: identity broker connection ended error=\"broker frame too large\"");

  // Below DEBUG it stays silent.
  log::set_filter(log::Filter{log::Level::Info, {}});
  log_broker_end(IoError(IoKind::InvalidData, "broker frame too large"));
  EXPECT_EQ(logs.lines.size(), 1u);
}

}  // namespace
}  // namespace vesk::run
