// An environment for the folder lookups, made of the given variables only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/app_paths.h"

namespace tv::test {

inline platform::EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace tv::test
