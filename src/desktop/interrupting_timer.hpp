// SPDX-License-Identifier: MIT
#pragma once

#include <sys/time.h>

#include <chrono>
#include <csignal>

// Bounds a blocking call of a library that offers no time-out of its own
// (a connect to a display that never answers): while an InterruptingTimer
// lives, SIGALRM runs `handler`, installed without SA_RESTART so that the
// system call the main thread waits in returns, once `after` has passed and
// again at short intervals from then on, for a call that starts waiting
// just after a signal. The handler and the timer there were before are put
// back at its end. The signal reaches the main thread even once other
// threads run: Linux hands a process's signal to its main thread first,
// unless that thread blocks it.
class InterruptingTimer {
public:
    InterruptingTimer(std::chrono::microseconds after, void (*handler)(int))
    {
        struct sigaction onTimer = {};
        onTimer.sa_handler = handler;
        sigemptyset(&onTimer.sa_mask);
        sigaction(SIGALRM, &onTimer, &before_);
        const long long first = after.count() > 0 ? after.count() : 1;
        const itimerval timer {{0, repeatMicroseconds}, {time_t(first / 1000000), suseconds_t(first % 1000000)}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~InterruptingTimer()
    {
        const itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &before_, nullptr);
    }
    InterruptingTimer(const InterruptingTimer&) = delete;
    InterruptingTimer& operator=(const InterruptingTimer&) = delete;

private:
    // Short against any patience, long against a signal handler's work.
    static constexpr suseconds_t repeatMicroseconds = 20000;
    struct sigaction before_ = {};
};
