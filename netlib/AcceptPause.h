#pragma once

#include "netlib/EventLoops.h"

// What a listening socket does when accept fails for want of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM). The connection then stays in the backlog and the listener stays readable, so a loop
// that went on watching it would be woken for it at once, again and again, and burn a processor while
// accepting nothing. Instead the listener is taken out of its loop's epoll for kPauseMs and put back
// when a timer expires that one of the loops watches; accept is then tried again, once a pause, while
// the loop serves its sessions, until descriptors are free again. Each such episode logs one WARN that
// names the limit, and its end one line.
//
// The timer's descriptor is made as the port opens, while descriptors are to be had: the pause is
// needed when they are not. The listener's watch belongs to the port's listeners, which own this object
// beside it.
class AcceptPause {
public:
    // How long the listener rests after such a failure, as other servers do.
    static constexpr int kPauseMs = 500;
    // How long it rests when connections were closed to free descriptors: as long as their loops take
    // to close them.
    static constexpr int kRoomPauseMs = 10;

    // `loops` runs the listener's watch, `listener` (not owned; it outlives this object); `port` names
    // the port in the log.
    AcceptPause(EventLoops& loops, LoopWatch& listener, int port);
    // Ends the timer's watch, if stop() has not.
    ~AcceptPause();
    AcceptPause(const AcceptPause&) = delete;
    AcceptPause& operator=(const AcceptPause&) = delete;

    // Whether accept's error is a want of descriptors or memory, which waiting may mend.
    static bool isShortage(int error);

    // Makes the timer and has a loop watch it, once the listener is watched; false (with errno) when it
    // cannot, and the listener is then never paused.
    bool start();
    // From the listener's callback, after accept failed with an error that isShortage: logs the episode's
    // WARN if it is its first failure, and pauses the listener.
    void failed(int error);
    // From the listener's callback, while connections closed to give their descriptors back have not all
    // been ended by their loops (after accept ran out of descriptors, or took many within the reserve):
    // the listener rests kRoomPauseMs, while their loops close them, without a line.
    void madeRoom();
    // From the listener's callback, after a round of accept took connections and did not run short:
    // ends an episode with its line.
    void accepted();
    // Ends the timer's watch: once it returns, the listener is not put back any more. Before the
    // listener's watch ends; any thread but a loop.
    void stop();

private:
    // Takes the listener out of its loop's epoll for that long.
    void rest(int ms);
    // On the timer's loop: puts the listener back into its loop's epoll.
    void resume();

    EventLoops& m_loops;
    LoopWatch& m_listener;
    const int m_port;
    LoopWatch m_timer;
    // The listener's callback's own (never two at once): the pauses of the episode under way, 0 when none.
    int m_pauses = 0;
};
