// SPDX-License-Identifier: MIT
// Preloaded into reads_test: every other read(2) and pread(2) made through
// these symbols fails with EINTR before reading anything, as a read a
// signal interrupts does, while falloff_interrupt_reads(true) is in force
// (from the start). falloff_reads_interrupted() counts them, and tells the
// test that the preload is in place.
#include <dlfcn.h>
// Not <unistd.h>: its checked inline read and pread would clash with these.
#include <sys/types.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> interrupting {true};
std::atomic<long> calls {0};
std::atomic<long> interrupted {0};

// Whether this call is one of those interrupted.
bool interruptNow()
{
    if (!interrupting.load() || calls.fetch_add(1) % 2 != 0)
        return false;
    interrupted.fetch_add(1);
    errno = EINTR;
    return true;
}

template <class Function> Function* next(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" void falloff_interrupt_reads(bool on)
{
    interrupting.store(on);
}

extern "C" long falloff_reads_interrupted()
{
    return interrupted.load();
}

extern "C" ssize_t read(int fd, void* to, size_t count)
{
    static auto* const real = next<ssize_t(int, void*, size_t)>("read");
    return interruptNow() ? -1 : real(fd, to, count);
}

extern "C" ssize_t pread(int fd, void* to, size_t count, off_t at)
{
    static auto* const real = next<ssize_t(int, void*, size_t, off_t)>("pread");
    return interruptNow() ? -1 : real(fd, to, count, at);
}

extern "C" ssize_t pread64(int fd, void* to, size_t count, off64_t at)
{
    static auto* const real = next<ssize_t(int, void*, size_t, off64_t)>("pread64");
    return interruptNow() ? -1 : real(fd, to, count, at);
}
