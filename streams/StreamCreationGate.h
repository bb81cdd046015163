#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The stream-creation gate of every player protocol: a channel whose stream does not run yet is made
// once for all the players that ask for it meanwhile. The first asker starts the creation (a job); the
// players that ask while it runs join it and are told its outcome with the first one. Nobody waits on
// a thread: each asker ends its step and is resumed by the call that tells it. Players of other channels
// never wait behind it.
class StreamCreationGate {
public:
    using Done = std::function<void(bool created)>;

    static StreamCreationGate& getInstance();

    // Joins `done` to the creation of the key. True when none was in flight: the caller starts it and
    // calls finish(key, ...) once it has ended. False when one is in flight already: its finish tells
    // `done` too.
    [[nodiscard]] bool join(const std::string& key, Done done);
    // The creation of the key has ended: every `done` joined to it is told the outcome, on the calling
    // thread, outside the lock; the next asker starts a creation of its own.
    void finish(const std::string& key, bool created);

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<Done>> m_inFlight;  // m_mutex: the askers of each creation
};
