// SPDX-License-Identifier: MIT
// The end-to-end tests' common ground: a private Xvfb with the viewer's
// scratch directories, what the viewer should show for a file, and the two
// outcomes most rows check (shown and then ended; refused).
#pragma once
// Before X11's headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "files.hpp"
#include "grab.hpp"
#include "process.hpp"
#include "test_pictures.hpp"
#include "viewer.hpp"
#include "x_input.hpp"
#include "x_server.hpp"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace desktop {

// What the viewer should show for a file: the decoder's colour image after
// the falloff, held to the result pinned for that input, which was worked
// out apart from this build (pinned_pictures.hpp): the test fails when it
// differs.
cv::Mat expectedPicture(const std::string& path);

// Counts the windows created on the server since the last call.
int windowsCreated(Display* display);

// What the viewer should show for the file at `path` when it shows it at
// `shown`: the expected picture, scaled down to that size by the viewer's
// fold, held to the result pinned for that size (pinned_pictures.hpp): the
// test fails when it differs or has no pin. At the picture's own size, the
// expected picture itself.
cv::Mat expectedFittedPicture(const std::string& path, cv::Size shown);

// A test picture of `size`, seeded by its width, written into `dir` as a
// quickly made PNG; its path.
std::string writeSizedPicture(const ScratchDir& dir, cv::Size size);

class EndToEnd : public testing::Test {
protected:
    void SetUp() override;

    VirtualServer server;
    ScratchDir work;   // the viewer's current directory, holding its input
    ScratchDir output; // its stdout and stderr, kept apart so work/ shows any stray file
};

// Runs the viewer until its window shows `expectedFile` filtered, then ends
// it with `end`; checks the exit status 0, the silence and that neither the
// input nor the directory changed.
void showAndEnd(VirtualServer& server, const ScratchDir& work, const ScratchDir& output,
                const std::vector<std::string>& args, const std::string& expectedFile, void (*end)(Display*, Window));

// Runs the viewer with `args` (and `display`, or none) and checks that it
// refuses: status 255, the silence, no window created, and neither `file`
// (when named) nor the directory changed.
void expectRefused(VirtualServer& server, const ScratchDir& work, const ScratchDir& output,
                   const std::vector<std::string>& args, const char* display, const std::string& file);

} // namespace desktop
