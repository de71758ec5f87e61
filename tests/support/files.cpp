// SPDX-License-Identifier: MIT
#include "files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

// Reads and writes whole files in binary, lists directories and keeps a scratch directory for as
// long as its object lives. Failures are not reported: an unreadable file or directory comes back
// empty.
std::string readFile(const std::string& path)
{
    struct stat st;
    // Checked before opening, because opening a FIFO to read would wait for a writer.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::set<std::string> listDirectory(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        // The names include "." and "..", as readdir gives them.
        while (dirent* e = readdir(d))
            names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

ScratchDir::ScratchDir()
{
    char name[] = "/tmp/falloff-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in `name` itself.
    path = mkdtemp(name) != nullptr ? name : "/nonexistent";
}

ScratchDir::ScratchDir(std::string existing) : path(std::move(existing)), owned(false) { }

ScratchDir::~ScratchDir()
{
    if (!owned)
        return;
    std::error_code ignored; // a directory left behind harms no test
    std::filesystem::remove_all(path, ignored);
}
