// An environment lookup over a fixed map, for steps that read the launcher's
// environment through a lookup function.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "launcher/sandbox/environment.hpp"

namespace vesk::testing_support {

inline sandbox::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vesk::testing_support
