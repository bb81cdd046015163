#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

class IoSession;

// The sessions of one event loop that are read in batches (IoSession::readInBatches), and the turns in
// which the loop reads them. Encoders send their media in many small writes (a header, then each chunk,
// each in a send of its own), so a loop that read such a session at every arrival would wake and read
// once per message, and each read makes the kernel acknowledge. Instead the session's receive readiness
// is set aside until its turn: its registration is one-shot, so epoll reports its first bytes once and
// then nothing more, and the loop lists it here. A turn comes no sooner than the interval after the one
// before (at once when that has passed); in it the loop reads each listed session until its socket is
// empty (EventLoops::receiveTurn), several messages each, and keeps listed those that had something, so that a steady encoder is read once a
// turn without epoll reporting it in between. One that has had nothing for kQuietTurns turns in a row is
// watched again, and epoll reports its next bytes once (an encoder whose writes missed one turn is not
// worth an epoll change and a wake-up of its own). Every publisher of the loop is read in the same
// turn, several per wake-up.
// Meanwhile the loop serves every other descriptor as it comes, waiting for events no longer than until
// the next turn, and a turn is read a slice of kSliceSessions at a time, with what else is ready served
// between two slices: nothing else waits for the publishers, however many a loop has.
//
// Threads: only the loop's own. The sessions listed belong to the loop, which takes one that ends off
// the list (drop) before its deletion can come.
class BatchedReads {
public:
    using Clock = std::chrono::steady_clock;
    // Turns in a row without bytes after which a session is no longer read in the turns but watched
    // again (see above).
    static constexpr int kQuietTurns = 2;
    // The most sessions of a turn read before the loop serves what else is ready (see above).
    static constexpr int kSliceSessions = 32;

    // `interval`: the least time from one turn to the next.
    explicit BatchedReads(Clock::duration interval) : m_interval(interval) {}

    // Epoll reported the session's bytes: it is read in the next turn, which is set, when none is, to an
    // interval after the last one (so at once when that has passed). A listed session is listed once.
    void setAside(IoSession* session);
    // Whether a session waits for a turn, or a turn is being read.
    bool waiting() const { return m_turnSet || m_turnNext < m_turn.size(); }
    // Milliseconds until the next turn, rounded up: 0 when it is due or being read, -1 when no session
    // waits.
    int msUntilTurn(Clock::time_point now) const;
    // Hands over in `slice` (emptied first) the sessions to read now: the next kSliceSessions at most of
    // the turn being read, which begins (taking the listed sessions off the list) when one is due at
    // `now`; none when no turn is due or being read.
    void takeSlice(Clock::time_point now, std::vector<IoSession*>& slice);
    // After the read of a session of the turn: one that had bytes, or has had none for fewer than
    // kQuietTurns turns in a row, is read again in the next turn (true); one quiet longer is let go of
    // (false), and is listed again once epoll reports it (the caller arms its registration again).
    bool keepAfterRead(IoSession* session, bool hadBytes);
    // A session of the turn that is not read now (its reading paused) is let go of.
    void release(IoSession* session);
    // The session ends: it is taken off the list, or out of the turn being read.
    void drop(IoSession* session);

private:
    void setTurn();

    const Clock::duration m_interval;
    std::vector<IoSession*> m_listed;
    std::vector<IoSession*> m_turn;  // the turn being read, from m_turnNext on
    size_t m_turnNext = 0;
    bool m_turnSet = false;
    Clock::time_point m_turnAt;    // when the next turn is due, once set
    Clock::time_point m_lastTurn;  // when the last turn began (the clock's epoch before the first)
};
