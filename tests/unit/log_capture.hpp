// Collects the launcher's log lines for the lifetime of the object (every
// level, every target), and restores standard output afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace vesk::testing_support {

class LogCapture {
 public:
  LogCapture() {
    log::set_filter(log::Filter{});
    log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines;
};

}  // namespace vesk::testing_support
