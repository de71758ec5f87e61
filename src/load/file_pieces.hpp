// SPDX-License-Identifier: MIT
// The one way the loader reads its file: pread(2) at an offset, retried when
// a signal interrupts it, so that reading never moves the descriptor's
// offset and a reader started after another (the whole-image load after a
// row decoder's header) still reads from the start.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Up to `count` bytes of the file open at `fd` from byte `at` into `to`: the
// number read, 0 at the file's end or on an error, which every reader here
// treats alike, as a file cut short.
inline std::size_t readAt(int fd, void* to, std::size_t count, off_t at)
{
    for (;;) {
        const ssize_t got = pread(fd, to, count, at);
        if (got >= 0)
            return std::size_t(got);
        if (errno != EINTR)
            return 0;
    }
}

// The file read from its start, piece after piece.
struct FilePieces {
    int fd = -1;
    off_t offset = 0;

    // The next piece, up to `count` bytes: as readAt.
    std::size_t next(void* to, std::size_t count)
    {
        const std::size_t got = readAt(fd, to, count, offset);
        offset += off_t(got);
        return got;
    }
};
