// SPDX-License-Identifier: MIT
// The helper processes of a test's desktop (servers, session buses, window
// managers, compositors), started and ended by their process ids, and the
// patience every wait of the tests has.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace desktop {

using Clock = std::chrono::steady_clock;
// Generous: these bound a wait for something that should happen at once, so
// that a broken program fails the test instead of hanging it.
inline const auto patience = std::chrono::seconds(20);

// In a child about to exec: when the test process dies before it has ended
// the child itself (killed by a time-out, say), the child goes with it.
void endWithTheTest();

// The null-terminated list of C strings exec takes, pointing into `strings`.
std::vector<char*> execList(std::vector<std::string>& strings);

// A helper process for the desktop (the X server, a session bus, a window
// manager), silent, with `extraEnv` (NAME=VALUE) added to the test's own
// environment. When `announce` is given, "{fd}" in an argument is replaced by a
// pipe's file descriptor and the first line the process writes there is read
// into it (nothing once 20 s have passed). Its stdout goes to `output` when
// that is given (a descriptor the caller closes), else nowhere. Returns the
// process id.
pid_t startHelper(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {},
                  std::string* announce = nullptr, int output = -1);

// Ends a helper by its process id and reaps it.
void endHelper(pid_t& pid);

// `argv` run to its end with `extraEnv`, as startHelper starts it; what it
// wrote to stdout, and its status (-1 when it did not end normally, or not
// within the patience: it is then ended).
struct Ran {
    std::string out;
    int status = -1;
};
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

} // namespace desktop
