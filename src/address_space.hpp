// SPDX-License-Identifier: MIT
// Whether the process's address space has room for a mapping of a given
// size now: asked of the kernel with a trial mapping, made and given back.
#pragma once

#include <sys/mman.h>

#include <cstdint>

// True when `bytes` of anonymous memory can be mapped now (always for 0).
// Under an address-space limit (ulimit -v) that is whether they fit within
// it; without one, any size short of RAM and swap maps, and only touching
// its pages can fail.
inline bool addressSpaceHas(std::uint64_t bytes)
{
    if (bytes == 0)
        return true;
    if (bytes > SIZE_MAX / 2)
        return false;
    void* room = mmap(nullptr, std::size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
        return false;
    munmap(room, std::size_t(bytes));
    return true;
}
