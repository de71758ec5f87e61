// SPDX-License-Identifier: MIT
// The table of bad files (tests/bad_files.tsv): each file of tests/bad_files/
// (made by tools/make_corpus.cpp) with what the viewer must do with it.
#pragma once

#include <cctype>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

enum class Outcome { Shown, Refused };

struct BadFile {
    std::string name; // of the file in tests/bad_files/, or of the case
    Outcome outcome;
    std::string why;
};
inline std::ostream& operator<<(std::ostream& os, const BadFile& c)
{
    return os << c.name;
}

inline const std::string corpusDir = std::string(FALLOFF_SOURCE_DIR) + "/tests/bad_files";

inline std::vector<BadFile> corpus()
{
    std::vector<BadFile> cases;
    std::ifstream table(std::string(FALLOFF_SOURCE_DIR) + "/tests/bad_files.tsv");
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
        const std::string outcome = line.substr(tab1 + 1, tab2 - tab1 - 1);
        cases.push_back(
            {line.substr(0, tab1), outcome == "shown" ? Outcome::Shown : Outcome::Refused, line.substr(tab2 + 1)});
    }
    return cases;
}

// A file's name as a test's name: letters and digits, the rest '_'.
inline std::string testNameOf(std::string name)
{
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}
