// SPDX-License-Identifier: MIT
// The corpus of bad files (tests/bad_files/, made by tools/make_corpus.cpp)
// and paths that are not files, each run through the real viewer in a
// private Xvfb: either it shows the decoded picture filtered and ends with 0
// on a key, or it ends with 255, silently and without a window. Nothing
// crashes, hangs, prints anything (a decoder's message about the damage
// included), or changes the file.
#include "bad_files.hpp"
#include "decoders.hpp"
#include "end_to_end.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace desktop;

std::string testName(const testing::TestParamInfo<BadFile>& info)
{
    return testNameOf(info.param.name);
}

// Runs the viewer on `path` and checks the outcome.
void expectOutcome(VirtualServer& server, const ScratchDir& work, const ScratchDir& output, const std::string& path,
                   Outcome outcome)
{
    if (outcome == Outcome::Shown) {
        showAndEnd(server, work, output, {path}, path, keyA);
        return;
    }
    expectRefused(server, work, output, {path}, server.name.c_str(), path);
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
                                         PathCase {"empty_path", [](const ScratchDir&) { return std::string(); }},
                                         // Nobody writes to it: opening it must not wait for a writer.
                                         PathCase {"named_pipe",
                                                   [](const ScratchDir& d) {
                                                       std::string path = d / "pipe.png";
                                                       mkfifo(path.c_str(), 0600);
                                                       return path;
                                                   }}),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

} // namespace
