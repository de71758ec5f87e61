// SPDX-License-Identifier: MIT
// Files as the tests see them: their bytes, a directory's names, and scratch
// directories removed at the end of a test.
#pragma once
#include <set>
#include <string>

namespace desktop {

// The bytes of a regular file; empty for anything else (a directory, say).
std::string readFile(const std::string& path);

void writeFile(const std::string& path, const std::string& bytes);

std::set<std::string> listDirectory(const std::string& dir);

// A scratch directory, removed with its files at the end of the test.
struct ScratchDir {
    std::string path;
    bool owned = true;
    ScratchDir();
    // A directory that is not the test's own, to run in but never remove.
    explicit ScratchDir(std::string existing);
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

} // namespace desktop
