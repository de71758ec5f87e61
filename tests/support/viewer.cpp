// SPDX-License-Identifier: MIT
// Before X11's headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "viewer.hpp"

#include "files.hpp"
#include "x_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace desktop {

// An empty FALLOFF_UNDER_TEST counts as unset, so the built-in FALLOFF_BINARY is run then too.
const char* binaryUnderTest()
{
    const char* other = std::getenv("FALLOFF_UNDER_TEST");
    return other != nullptr && *other != '\0' ? other : FALLOFF_BINARY;
}

// The environment and argument lists are built before the fork, so the child only sets up its
// descriptors, folder and limit before execve. The constructor does not wait for that: a start
// that fails shows later as exit status 125 (limit), 126 (files or folder) or 127 (execve).
Viewer::Viewer(const std::string& cwd, const std::vector<std::string>& args, const char* display,
               const std::string& outputDir, const std::vector<std::string>& environment, rlim_t addressSpace)
    : out(outputDir + "/stdout"), err(outputDir + "/stderr")
{
    // The '=' is part of what is compared, so an entry for QT_SCALE cannot match QT_SCALE_FACTOR.
    // Both "-HOME" and "HOME=/x" give the prefix "HOME=".
    const auto replaced = [&environment](const char* entry) {
        for (const std::string& e : environment) {
            const std::string name = e[0] == '-' ? e.substr(1) + "=" : e.substr(0, e.find('=') + 1);
            if (std::strncmp(entry, name.c_str(), name.size()) == 0)
                return true;
        }
        return false;
    };
    // The session the tests are run from is not the viewer's: from a
    // Wayland desktop, its WAYLAND_DISPLAY and XDG_SESSION_TYPE would send
    // Qt to that compositor first.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0
            && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0
            && std::strncmp(*e, "XDG_SESSION_TYPE=", 17) != 0 && !replaced(*e))
            env.push_back(*e);
    for (const std::string& e : environment)
        if (e[0] != '-')
            env.push_back(e);
    if (display != nullptr)
        env.push_back(std::string("DISPLAY=") + display);
    // A desktop session has a private runtime directory.
    if (!replaced("XDG_RUNTIME_DIR=")) {
        // Skipped for "-XDG_RUNTIME_DIR" as well, since replaced() matches removals too; the
        // variable then stays unset.
        const std::string runtime = outputDir + "/runtime";
        mkdir(runtime.c_str(), 0700);
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
    }

    std::vector<std::string> command {binaryUnderTest()};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv = execList(command);
    std::vector<char*> envp = execList(env);

    pid = fork();
    if (pid == 0) {
        endWithTheTest();
        // Opened before chdir, so that a relative outputDir means the same folder here as when the
        // test reads the files back.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int devnull = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || devnull < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(devnull, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Soft and hard limit alike, so the program cannot raise it again; it outlives execve.
        const rlimit limit {addressSpace, addressSpace};
        if (addressSpace != 0 && setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(125);
        execve(argv[0], argv.data(), envp.data());
        // _exit, not exit: the child is a copy of the test and must not run its exit handlers or
        // flush its buffers.
        _exit(127);
    }
}

Viewer::~Viewer()
{
    // A status of -1 means the process is not yet reaped, so its number cannot have passed to
    // another. After a failed fork pid is -1, which kill would take as every process.
    if (pid > 0 && status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool Viewer::waitForExit(Clock::duration wait)
{
    // On a timeout the process is left running; the destructor kills it.
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        if (ended())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool Viewer::ended()
{
    int raw;
    // waitpid gives 0 while the process runs, so raw is read only once filled. A SIGSEGV (11) is
    // kept as 139. A process can be reaped only once, hence the test of status first.
    if (status == -1 && waitpid(pid, &raw, WNOHANG) == pid)
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status != -1;
}

std::string Viewer::stdoutText() const
{
    return readFile(out);
}

std::string Viewer::stderrText() const
{
    return readFile(err);
}

void expectSilence(const Viewer& viewer)
{
    EXPECT_EQ(viewer.stdoutText(), "");
    EXPECT_EQ(viewer.stderrText(), "");
}

Window findViewerWindow(Display* display, pid_t pid)
{
    return findMappedWindow(
        display, [display, pid](Window w) { return windowTitle(display, w) == "test" && ofProcess(display, w, pid); });
}

Window waitForViewerWindow(Display* display, Viewer& viewer, Clock::duration wait)
{
    const auto deadline = Clock::now() + wait;
    // running() also reaps, so a viewer that dies early ends the wait at once, with its status
    // kept.
    while (Clock::now() < deadline && viewer.running()) {
        if (Window w = findViewerWindow(display, viewer.pid))
            return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

} // namespace desktop
