#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

// The stream-creation lock of every player protocol: players that ask for a channel whose stream does
// not run yet create it one at a time per channel. The lock itself is held only for look-ups; the
// creation (which may wait on the network) runs outside it while the channel is marked in flight, so
// players of other channels never wait behind it and players of the same channel wait for its outcome.
class StreamCreationGate {
public:
    static StreamCreationGate& getInstance();

    // Waits while a creation of the key is in flight. Then, when exists() says no, marks the key in
    // flight and returns true: the caller creates the stream and calls finish(key). False when the
    // stream exists by now.
    bool begin(const std::string& key, const std::function<bool()>& exists);
    void finish(const std::string& key);

private:
    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::set<std::string> m_inFlight;  // m_mutex
};
