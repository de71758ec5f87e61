// The corpus of bad files (tests/bad_files/, made by tools/make_corpus.cpp)
// and paths that are not files, each run through the real viewer in a
// private Xvfb: either it shows the decoded picture filtered and ends with 0
// on a key, or it ends with 255, silently and without a window. Nothing
// crashes, hangs, prints anything (a decoder's message about the damage
// included), or changes the file.
#include "decoders.hpp"
#include "desktop.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace desktop;

enum class Outcome { Shown, Refused };

struct BadFile {
    std::string name; // of the file in tests/bad_files/, or of the case
    Outcome outcome;
    std::string why;
};
std::ostream& operator<<(std::ostream& os, const BadFile& c)
{
    return os << c.name;
}

const std::string corpusDir = std::string(FALLOFF_SOURCE_DIR) + "/tests/bad_files";

std::vector<BadFile> corpus()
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

std::string testName(const testing::TestParamInfo<BadFile>& info)
{
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// Runs the viewer on `path` and checks the outcome.
void expectOutcome(VirtualServer& server, const ScratchDir& work, const ScratchDir& output, const std::string& path,
                   Outcome outcome)
{
    if (outcome == Outcome::Shown) {
        showAndEnd(server, work, output, {path}, path, keyA, Stderr::Empty);
        return;
    }
    expectRefused(server, work, output, {path}, server.name.c_str(), path, Stderr::Empty);
}

class Corpus : public EndToEnd, public testing::WithParamInterface<BadFile> { };

// Which damaged files the decoders accept is theirs to decide.
TEST_P(Corpus, HasItsOutcome)
{
    SCOPED_TRACE(decoders::note());
    expectOutcome(server, work, output, corpusDir + "/" + GetParam().name, GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(BadFiles, Corpus, testing::ValuesIn(corpus()), testName);

// Paths that name no readable file, made in the test's own directory.
struct PathCase {
    const char* name;
    std::string (*make)(const ScratchDir& dir); // returns the path to hand over
};
std::ostream& operator<<(std::ostream& os, const PathCase& c)
{
    return os << c.name;
}

class Paths : public EndToEnd, public testing::WithParamInterface<PathCase> { };

TEST_P(Paths, AreRefused)
{
    expectOutcome(server, work, output, GetParam().make(work), Outcome::Refused);
}

INSTANTIATE_TEST_SUITE_P(NotFiles, Paths,
                         testing::Values(PathCase {"directory",
                                                   [](const ScratchDir& d) {
                                                       std::string path = d / "pictures.png";
                                                       mkdir(path.c_str(), 0700);
                                                       return path;
                                                   }},
                                         PathCase {
                                             "name_too_long",
                                             [](const ScratchDir& d) { return d / (std::string(300, 'n') + ".png"); }},
                                         PathCase {"path_too_long",
                                                   [](const ScratchDir& d) {
                                                       std::string path = d.path;
                                                       while (path.size() < 5000)
                                                           path += "/deeper";
                                                       return path + "/picture.png";
                                                   }},
                                         PathCase {"dangling_symlink",
                                                   [](const ScratchDir& d) {
                                                       std::string path = d / "gone.png";
                                                       const std::string target = d / "nothing-here.png";
                                                       EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
                                                       return path;
                                                   }},
                                         PathCase {"symlink_loop",
                                                   [](const ScratchDir& d) {
                                                       std::string a = d / "a.png";
                                                       const std::string b = d / "b.png";
                                                       EXPECT_EQ(symlink(b.c_str(), a.c_str()), 0);
                                                       EXPECT_EQ(symlink(a.c_str(), b.c_str()), 0);
                                                       return a;
                                                   }},
                                         PathCase {"empty_path", [](const ScratchDir&) { return std::string(); }}),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

} // namespace
