// SPDX-License-Identifier: MIT
// Servers that fail a client on purpose: a socket that accepts and never
// answers, an X display of that kind, and a relay in front of a real X
// server that ends its connections partway.
#pragma once
#include "process.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace desktop {

// A listening Unix socket at `path` that accepts every connection (the
// kernel does, up to its backlog) and never answers one.
struct SilentSocket {
    int fd = -1;
    std::string path;
    explicit SilentSocket(std::string where);
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    ~SilentSocket();
};

// A socket where an X server would listen, at a display number no server
// has (its lock file taken, as a server's would be), that accepts the
// connection and never answers.
struct SilentXServer {
    std::string lock, name;
    std::unique_ptr<SilentSocket> socket;
    SilentXServer();
    SilentXServer(const SilentXServer&) = delete;
    SilentXServer& operator=(const SilentXServer&) = delete;
    ~SilentXServer();
};

// How the relay below ends a connection.
enum class Cut {
    // Once the client has sent `limit` bytes, both sides are closed, as a
    // dying server's are.
    both,
    // Once the client has sent `limit` bytes (those passed on), the server
    // reads no more from it, and its writes fail (EPIPE), while the answers
    // to what it sent still come: a server that has stopped reading.
    reading,
    // Not by the relay: when the server closes a connection, the client's
    // side is closed `lag` later, as a forwarding (ssh -X) hands the end on
    // over a channel of its own for each connection.
    late,
};

// A display of the test's own in front of the fixture's X server: each
// connection is passed through and ended as `how` says. With Cut::both and
// a limit of a few KiB, set-up and a few requests pass; a burst of them
// (the hundreds of atoms Qt interns as it connects, some 5 KiB) is where
// the connection ends.
struct CuttingProxy {
    SilentXServer display; // its socket and lock, the socket listened on here
    std::atomic<bool> stop {false};
    std::thread relay;

    CuttingProxy(const std::string& server, std::size_t limit, Cut how = Cut::both,
                 Clock::duration lag = Clock::duration::zero());
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;
    ~CuttingProxy();
};

} // namespace desktop
