#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The order in which the publications of a channel recorded at publish begin their recordings.
//
// A publication holds what it sends until its recording begins, which waits for the record index and for
// the channel's disk; an encoder that reconnects while they do not answer leaves several publications of
// one channel held at once. Each one's decision (go on in the channel's open file, or begin a new one)
// must read the channel's records as the publication before left them, and find the file that one took
// in the recorder book: so the decisions of a channel run one after another, in publish order.
//
// A turn is taken when a publication's hold begins, and when a stream of the channel closes (its
// recording's stop is the turn); a turn comes once every earlier turn of its channel has ended, and ends
// when the last holder of its TurnRef lets go of it: the decision, once its recording has begun (its
// file taken) or was refused, and the stop at close, once made. A turn only waits for the turns before
// it, never for one after, so no two turns wait for each other.
//
// The turns also give the channel's new files distinct names: two publications begun within one second
// would name the same file, and the second would be refused it or written into the first one's.
//
// Threads: any. What waits for its turn runs on the thread that ends the turn before it, with no lock
// held: it hands its work on (a disk call) rather than doing it there.
class RecordingTurns {
public:
    class Turn;
    using TurnRef = std::shared_ptr<Turn>;

    RecordingTurns();
    RecordingTurns(const RecordingTurns&) = delete;
    RecordingTurns& operator=(const RecordingTurns&) = delete;

    // A new turn of the channel ("app/name"), after every turn of it still alive.
    TurnRef take(const std::string& channel);
    // Whether every earlier turn of its channel has ended.
    bool hasCome(const TurnRef& turn);
    // True when the turn has come. Otherwise false, and `go` is kept and runs once it comes (a `go` that
    // holds the turn keeps it from ending before then).
    bool waitForTurn(const TurnRef& turn, std::function<void()> go);
    // The second (since the epoch) that names a new file of the channel whose first frame came in `second`:
    // that second, or the one after the last second named for the channel when that one is not earlier (a
    // publication begun within the second of the one before).
    int64_t nameSecond(const std::string& channel, int64_t second);

private:
    struct State;
    const std::shared_ptr<State> state_;  // also held by each turn, which may outlive this object
};
