#pragma once

#include <functional>

// How a play request goes on: refused, playing, or answered later, once what it waits for has come (the
// stream made on demand for it, a sign-on check).
enum class PlayStart { kRefused, kPlayed, kLater };

// How a play that was answered later ended: it plays; it was refused (its client has been told why); or
// it was withdrawn: stopped, replaced by another play or closed before its stream came, so that nothing
// is to be said of it, but its connection, which waits for the answer, goes on.
enum class PlayOutcome { kPlayed, kRefused, kWithdrawn };

// The outcome of a play that was not answered later (a start other than kLater).
inline PlayOutcome outcomeOf(PlayStart start) {
    return start == PlayStart::kPlayed ? PlayOutcome::kPlayed : PlayOutcome::kRefused;
}

// Tells, among the client connection's own callbacks, how a play that was answered later ended.
using PlayAnswer = std::function<void(PlayOutcome outcome)>;

// What a play-side Stream asks of the engine that plays to its RTMP client. The engine itself (live,
// VOD, time-shift and advertisement playback) lives in the layers above; Stream only drives it through
// these operations.
class IPlayEngine {
public:
    virtual ~IPlayEngine() = default;

    // Called once, right after the engine is created.
    virtual void start() = 0;
    // Starts playing the stream's play item. kLater: the play waits for its stream, holding no thread,
    // and `later` (which may be empty) is told the outcome once, also when the engine stops or closes
    // first (kWithdrawn); only a connection that has ended by then is told nothing.
    virtual PlayStart Play(PlayAnswer later) = 0;
    virtual void Seek(int milliseconds) = 0;
    virtual void Pause() = 0;
    virtual void Resume(int milliseconds) = 0;
    // Ends the current play (its threads joined, its stream left) without closing the engine; the
    // stream calls it before it replaces the play item that the play reads.
    virtual void Stop() = 0;
    // Stops delivery and joins the engine's threads; the stream deletes the engine afterwards.
    virtual void Close() = 0;
};
