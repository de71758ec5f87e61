// SPDX-License-Identifier: MIT
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace desktop {

void endWithTheTest()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

std::vector<char*> execList(std::vector<std::string>& strings)
{
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    for (std::string& s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

pid_t startHelper(std::vector<std::string> argv, const std::vector<std::string>& extraEnv, std::string* announce,
                  int output)
{
    int fds[2] = {-1, -1};
    if (announce != nullptr && pipe(fds) != 0)
        return -1;
    for (std::string& a : argv)
        if (const std::size_t at = a.find("{fd}"); at != std::string::npos)
            a.replace(at, 4, std::to_string(fds[1]));
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e); // later entries lose to earlier ones of the same name
    std::vector<char*> args = execList(argv);
    std::vector<char*> envp = execList(env);
    const pid_t pid = fork();
    if (pid == 0) {
        endWithTheTest();
        if (fds[0] >= 0)
            close(fds[0]);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(output >= 0 ? output : devnull, 1);
        dup2(devnull, 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (announce != nullptr) {
        close(fds[1]);
        pollfd p {fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            *announce += c;
        close(fds[0]);
    }
    return pid;
}

void endHelper(pid_t& pid)
{
    // Xvfb misses a SIGTERM that lands just as it goes back to sleep (it
    // then sleeps on until its next timer, minutes later), so the request is
    // repeated until the helper has ended; one still running after 5 s of
    // them is killed, so that a helper stuck in its own shutdown cannot hold
    // the test until ctest's time limit.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, Clock::now() < deadline ? SIGTERM : SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    Ran ran;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return ran;
    pid_t pid = startHelper(argv, extraEnv, nullptr, fds[1]);
    close(fds[1]);
    const auto deadline = Clock::now() + patience;
    bool ended = false; // its stdout closed: it has ended, or is about to
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p {fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, int(left.count()) + 1) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[65536];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        ran.out.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    int raw = 0;
    while (ended && pid > 0 && Clock::now() < deadline) {
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(raw))
                ran.status = WEXITSTATUS(raw);
            return ran;
        }
        if (done < 0)
            return ran;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    endHelper(pid); // not done within the patience
    return ran;
}

} // namespace desktop
