#pragma once

#include "streams/PulledChannelFailures.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Tells the players that wait for a pulled channel's first media when an attempt of its pull fails, so
// that they answer "not found" then rather than at the end of their wait: a source that is down (a
// camera that refuses connections, an address that cannot be reached) brings no media however long they
// wait, and the pull's next attempt is a second or more away. Keyed by the channel's "app/name", as the
// stream registry is, so that a listener holds nothing of the stream, which may close or be replaced
// while it waits.
//
// Threads: listen, failed and the end of a Listening from any thread. The listeners of a failure are
// told on the thread that reports it (the pull's task), outside the lock, and forgotten, so each is told
// at most once; one may be told just after its Listening has ended on another thread, so what it calls
// must hold what it uses (a line's resumer, a held engine's poster) and be quick.
class PullFailureNotices {
public:
    using Told = std::function<void()>;

    // A listener's registration; it ends with the object.
    class Listening {
    public:
        ~Listening();
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;

    private:
        friend class PullFailureNotices;
        Listening(PullFailureNotices& notices, std::string key, uint64_t id);

        PullFailureNotices& m_notices;
        const std::string m_key;
        const uint64_t m_id;
    };

    static PullFailureNotices& getInstance();

    // `told` runs at the next failure of the pull of `key` ("app/name") unless the result has gone first;
    // the listener is a player of `protocol` ("RTMP", "RTSP").
    [[nodiscard]] std::unique_ptr<Listening> listen(const std::string& key, const std::string& protocol, Told told);
    // An attempt of the pull of `key` has failed: its listeners are told, and forgotten; how many of each
    // protocol.
    pulledchannelfailures::Refusals failed(const std::string& key);
    // The listeners of every key (tests).
    size_t listeners();

private:
    void leave(const std::string& key, uint64_t id);

    std::mutex m_mutex;
    uint64_t m_lastId = 0;                                         // m_mutex
    struct Listener {
        std::string protocol;
        Told told;
    };
    std::map<std::string, std::map<uint64_t, Listener>> m_listeners;  // m_mutex: by key, then id
};
