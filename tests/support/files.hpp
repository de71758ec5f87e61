// SPDX-License-Identifier: MIT
// Files as the tests see them: their bytes, a directory's names, and scratch
// directories removed at the end of a test. Every test's scratch files are
// made here (test_files, which needs nothing but the C++ library).
#pragma once
#include <set>
#include <string>
#include <vector>

// The bytes of a regular file; empty for anything else (a directory, say).
std::string readFile(const std::string& path);

// Makes `path` hold `bytes`, replacing what it held.
void writeFile(const std::string& path, const std::string& bytes);
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes);

std::set<std::string> listDirectory(const std::string& dir);

// A scratch directory of its own name, removed with its files at the end of
// the test ("/nonexistent" when none can be made: the test then fails on its
// files).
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
