// SPDX-License-Identifier: MIT
// Pointing the process's stderr (file descriptor 2) elsewhere for a while.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#define FALLOFF_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FALLOFF_SANITIZED 1
#endif
#endif
#ifdef FALLOFF_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

// The user's stderr while the outermost StderrRedirect is alive (its saved
// copy), -1 otherwise.
inline std::atomic<int> userStderr {-1};

// Where the program's own line goes, redirected or not: the user's stderr.
// Another thread's line written while one thread has stderr muted (Qt's, on
// a lost display, when Qt has started before the decoder) reaches the user.
inline int stderrForOwnLine()
{
    const int fd = userStderr.load();
    return fd >= 0 ? fd : STDERR_FILENO;
}

// While alive, whatever anything in the process writes to file descriptor 2
// (C stdio, std::cerr, a library's own write(2, ...)) goes to `target`
// instead; the destructor puts the original back. Libraries print through
// all three, so only the descriptor catches every one.
//
// Another thread's message while one exists goes to `target` too (the
// program's own line is written to stderrForOwnLine()). When fd 2 is not
// open at all, nothing is redirected. A sanitizer's report still reaches
// the original stderr.
class StderrRedirect {
public:
    explicit StderrRedirect(int target)
    {
        std::fflush(stderr);
        std::cerr.flush();
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || dup2(target, STDERR_FILENO) < 0)
            return;
        int none = -1;
        userStderr.compare_exchange_strong(none, saved_);
#ifdef FALLOFF_SANITIZED
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(saved_)));
#endif
    }
    ~StderrRedirect()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        std::cerr.flush();
        int mine = saved_;
        userStderr.compare_exchange_strong(mine, -1);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
#ifdef FALLOFF_SANITIZED
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(STDERR_FILENO)));
#endif
    }
    StderrRedirect(const StderrRedirect&) = delete;
    StderrRedirect& operator=(const StderrRedirect&) = delete;

private:
    int saved_ = -1;
};

// Nothing written to stderr is seen while alive.
class StderrMuted {
public:
    StderrMuted() : null_(open("/dev/null", O_WRONLY | O_CLOEXEC)), redirect_(null_ < 0 ? STDERR_FILENO : null_) { }
    ~StderrMuted()
    {
        if (null_ >= 0)
            close(null_);
    }
    StderrMuted(const StderrMuted&) = delete;
    StderrMuted& operator=(const StderrMuted&) = delete;

private:
    int null_;
    StderrRedirect redirect_;
};
