#pragma once

#include <functional>

// How a play request goes on: refused, playing, or answered later, once what it waits for has come (the
// stream made on demand for it, a sign-on check).
enum class PlayStart { kRefused, kPlayed, kLater };

// Tells, among the client connection's own callbacks, whether a play that was answered later plays.
using PlayAnswer = std::function<void(bool played)>;

// What a play-side Stream asks of the engine that plays to its RTMP client. The engine itself (live,
// VOD, time-shift and advertisement playback) lives in the layers above; Stream only drives it through
// these operations.
class IPlayEngine {
public:
    virtual ~IPlayEngine() = default;

    // Called once, right after the engine is created.
    virtual void start() = 0;
    // Starts playing the stream's play item. kLater: the play waits for its stream, holding no thread,
    // and `later` (which may be empty) is told the outcome; it is not told when the engine stops or
    // closes first.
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
