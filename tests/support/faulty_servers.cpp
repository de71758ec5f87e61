// SPDX-License-Identifier: MIT
// Before X11's headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "faulty_servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

namespace desktop {

// Plays broken servers over local Unix sockets. SilentSocket listens without ever accepting, so a
// client's connect succeeds from the kernel's queue and its reads just wait. SilentXServer puts
// such a socket at a display number it has claimed through a lock file. CuttingProxy takes a
// display of that kind, but its relay thread does accept: it pairs each client with a connection
// to the real server, copies bytes and descriptors both ways and ends the pair as Cut says. The
// pairs belong to that thread alone; the destructor reaches it only through the atomic `stop`.
SilentSocket::SilentSocket(std::string where) : path(std::move(where))
{
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 8), 0);
}

SilentSocket::~SilentSocket()
{
    close(fd);
    // Closing a Unix socket leaves its name in the file system, where it would make a later bind
    // to the same path fail.
    unlink(path.c_str());
}

SilentXServer::SilentXServer()
{
    // Test processes start at different numbers, from 3000 to 5999 (process 7001 starts at 4001),
    // and the loop goes on from there past those taken.
    int number = 3000 + int(getpid() % 3000);
    for (;; ++number) {
        lock = "/tmp/.X" + std::to_string(number) + "-lock";
        // O_EXCL makes checking and creating one step: of two processes after the same number,
        // only one gets the file.
        const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        if (fd >= 0) {
            // An X lock file holds the process id right-aligned in ten characters and a newline,
            // so 12345 gets five spaces before it.
            const std::string pid = std::string(10 - std::to_string(getpid()).size(), ' ') + std::to_string(getpid());
            (void)!write(fd, (pid + "\n").c_str(), pid.size() + 1);
            close(fd);
            break;
        }
    }
    mkdir("/tmp/.X11-unix", 01777);
    const std::string socketPath = "/tmp/.X11-unix/X" + std::to_string(number);
    // The lock is ours by now, so a socket still at this path is a leftover, and bind would fail
    // on it.
    unlink(socketPath.c_str());
    socket = std::make_unique<SilentSocket>(socketPath);
    name = ":" + std::to_string(number);
}

SilentXServer::~SilentXServer()
{
    // The socket goes before the lock: were the number freed first, another process could claim it
    // and have its new socket's name unlinked here.
    socket.reset();
    unlink(lock.c_str());
}

namespace {

// Reads what socket `from` has, with the descriptors sent along (Qt hands
// the server its shared-memory images that way), and writes it on to `to`
// when `forward` says so for its size. The bytes read; 0 at the end of
// `from`, -1 on an error or when they were not passed on.
template <class Forward> ssize_t passOn(int from, int to, Forward forward)
{
    char buffer[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    iovec data {buffer, sizeof buffer};
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(from, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return n;
    std::vector<int> passed;
    // Received descriptors are already open in this process, so all are noted for closing below.
    // Eight bytes of data after the header are two descriptors.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            for (std::size_t k = 0; k < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++k) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                passed.push_back(fd);
            }
    // Cut down from the buffer's 65536 bytes to those read, as sendmsg takes its length from here.
    data.iov_len = std::size_t(n);
    if (passed.empty()) {
        message.msg_control = nullptr;
        message.msg_controllen = 0;
    }
    // Never SIGPIPE: the test runs on when a client has gone.
    const bool written = forward(std::size_t(n)) && sendmsg(to, &message, MSG_NOSIGNAL) == n;
    // sendmsg gives the receiver duplicates, so these copies are closed whether or not they were
    // sent; otherwise each image would leak one.
    for (int fd : passed)
        close(fd);
    return written ? n : -1;
}

} // namespace

CuttingProxy::CuttingProxy(const std::string& server, std::size_t limit, Cut how, Clock::duration lag)
{
    // Drops the colon of the display name: ":99" gives /tmp/.X11-unix/X99.
    const std::string target = "/tmp/.X11-unix/X" + server.substr(1);
    // The parameters are captured by value because the thread outlives the constructor call.
    relay = std::thread([this, target, limit, how, lag] {
        struct Pair {
            int client, server;
            std::size_t sent;
            bool reading;                  // from the client
            Clock::time_point serverEnded; // with Cut::late, once it has
        };
        std::vector<Pair> pairs;
        while (!stop) {
            // Entry 0 is the listening socket; pair i has its client at 1 + 2i and its server at 2
            // + 2i, so pair 2 is at 5 and 6.
            std::vector<pollfd> fds {{display.socket->fd, POLLIN, 0}};
            for (const Pair& p : pairs) {
                // poll skips a negative descriptor and reports nothing for it, which keeps the
                // numbering intact for a side no longer read.
                fds.push_back({p.reading ? p.client : -1, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            // The 10 ms limit lets the loop notice `stop`, and a lag that has run out, when no
            // data comes.
            if (poll(fds.data(), fds.size(), 10) < 0)
                continue;
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                Pair p = pairs[i];
                bool open = true;
                if ((fds[1 + 2 * i].revents & (POLLIN | POLLHUP)) != 0) {
                    // Bytes count before they are passed on. With Cut::both the read that crosses
                    // the limit is dropped whole: at a limit of 4096, after 4000 bytes, 200 more
                    // make 4200 and none of them is sent.
                    const ssize_t n = passOn(p.client, p.server, [&](std::size_t size) {
                        p.sent += size;
                        return p.sent <= limit || how != Cut::both;
                    });
                    open = n > 0;
                    // The read that crossed the limit has been passed on by now, so the server
                    // still answers it.
                    if (open && p.sent > limit && how == Cut::reading) {
                        shutdown(p.client, SHUT_RD);
                        p.reading = false;
                    }
                }
                if (open && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP)) != 0) {
                    const ssize_t n = passOn(p.server, p.client, [](std::size_t) { return true; });
                    // Only the server's side closes now. The client is no longer read, as there is
                    // nowhere to send its bytes, and stays connected until the lag check below; a
                    // zero lag ends it in this same turn.
                    if (n == 0 && how == Cut::late) {
                        close(p.server);
                        p.server = -1;
                        p.reading = false;
                        p.serverEnded = Clock::now();
                    } else {
                        open = n > 0;
                    }
                }
                if (p.server < 0 && Clock::now() - p.serverEnded >= lag)
                    open = false;
                if (open) {
                    kept.push_back(p);
                } else {
                    close(p.client);
                    if (p.server >= 0)
                        close(p.server);
                }
            }
            // New clients are added only after this, since the loop above needs `pairs` to match
            // the entries given to poll.
            pairs = kept;
            if ((fds[0].revents & POLLIN) != 0) {
                const int client = accept4(display.socket->fd, nullptr, nullptr, SOCK_CLOEXEC);
                const int upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address {};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, target.c_str(), sizeof address.sun_path - 1);
                if (client >= 0
                    && connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                    pairs.push_back({client, upstream, 0, true, {}});
                } else {
                    close(client);
                    close(upstream);
                }
            }
        }
        for (const Pair& p : pairs) {
            close(p.client);
            if (p.server >= 0)
                close(p.server);
        }
    });
}

CuttingProxy::~CuttingProxy()
{
    // The thread uses `display`, so it must have ended before the members are destroyed, and a
    // std::thread destroyed unjoined would terminate the program.
    stop = true;
    relay.join();
}

} // namespace desktop
