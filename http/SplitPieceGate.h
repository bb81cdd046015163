#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Keeps the server to one request in flight per split piece: a delivery that needs a piece which
// another delivery is having made (a split by the transfer program, a fetch from a cluster node) waits
// for that work instead of starting the same work again, and a piece asked for ahead of time is
// awaited for a while before it is asked for again. Nothing here waits: a delivery that finds other
// work pending looks again later, on its line's timer.
//
// One object serves the whole process (instance()); any thread may call it. The work runs on the
// calling thread, outside the gate's lock.
class SplitPieceGate {
public:
    enum class Piece { kPresent, kMissing, kPending };

    static SplitPieceGate& instance();

    // The file at `piecePath` exists (kPresent); otherwise, when nobody is working on it, runs `make`
    // (kPresent when it made the file, kMissing when not); while another caller's work or an ahead
    // request is pending, kPending without running anything.
    [[nodiscard]] Piece makeUnlessPending(const std::string& piecePath, const std::function<bool()>& make);

    // Whether another caller's work or an ahead request on the piece is pending now.
    [[nodiscard]] bool pending(const std::string& piecePath);

    // Runs `ask` (a request that returns before the piece is made) unless the piece exists or is being
    // worked on already; when `ask` succeeds, other callers find the piece pending for up to `awaitMs`
    // before they make it themselves.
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
