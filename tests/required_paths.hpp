// SPDX-License-Identifier: MIT
// The code paths (instruction sets) this machine must run, by name:
// FALLOFF_REQUIRE_PATHS, which tools/test sets from what the CPU reports
// (/proc/cpuinfo, not the code's own check), so that a path the CPU has
// fails its tests instead of skipping them. Unset, nothing is required and a
// missing path skips. For the filter's and the fold's tests alike.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> requiredPaths()
{
    std::vector<std::string> names;
    const char* list = std::getenv("FALLOFF_REQUIRE_PATHS");
    std::istringstream words(list != nullptr ? list : "");
    for (std::string name; words >> name;)
        names.push_back(name);
    return names;
}

inline bool isRequired(const std::string& name)
{
    for (const std::string& required : requiredPaths())
        if (required == name)
            return true;
    return false;
}
