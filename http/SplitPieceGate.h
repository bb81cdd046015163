#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Keeps the server to one request in flight per split piece: a delivery that needs a piece which
// another delivery is having made (a split by the transfer program, a fetch from a cluster node) waits
// for that work instead of starting the same work again, and a piece asked for ahead of time is
// awaited for a while before it is asked for again.
//
// One object serves the whole process (instance()); any thread may call it. The work runs on the
// calling thread, outside the gate's lock.
class SplitPieceGate {
public:
    static SplitPieceGate& instance();

    // Makes the file at `piecePath` present: true at once when it exists; otherwise, when nobody is
    // working on it, runs `make` (true when the piece was made); while another caller's work or an
    // ahead request is pending, waits for it and looks again. Each caller runs `make` at most once.
    // `stopWaiting` ends a wait early (the connection closed); the result is then whether the file exists.
    [[nodiscard]] bool makePresent(const std::string& piecePath, const std::function<bool()>& make,
                                   const std::function<bool()>& stopWaiting);

    // Whether another caller's work or an ahead request on the piece is pending now (a delivery then
    // looks again later instead of taking a thread to wait).
    [[nodiscard]] bool pending(const std::string& piecePath);

    // Runs `ask` (a request that returns before the piece is made) unless the piece exists or is being
    // worked on already; when `ask` succeeds, callers of makePresent wait up to `awaitMs` for the
    // piece to appear before they make it themselves.
    void requestAhead(const std::string& piecePath, const std::function<bool()>& ask, int64_t awaitMs);

private:
    struct Work {
        bool running = false;     // a caller's make or ask is in progress
        int64_t awaitUntil = 0;   // platform::nowMs() until which an ahead request is awaited
    };
    // Marks the piece as worked on by the caller; false when other work on it is pending.
    bool claim(const std::string& piecePath);
    // Runs the claimed work; its success keeps later callers waiting `awaitMs` for the piece.
    bool runClaimed(const std::string& piecePath, const std::function<bool()>& work, int64_t awaitMs);

    std::mutex m_mutex;
    std::map<std::string, Work> m_work;  // m_mutex; by piece path
};
