#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/PacedTaskPool.h"
#include "server/rtmpsessions/PublishRtpOutput.h"

class ClientBroadcastStreamManager;
class RTPConsumer;

// Attaches an RTPConsumer to a channel's stream kDelayMs after its publish, and takes it off again when
// the stream is gone. No thread keeps a connection or a stream pointer to use it blindly: when the time
// comes the stream is looked up again by its names (and held while it is used), and only the very
// stream that was published (still open) gets the consumer. The consumers are owned here.
//
// The passes over the entries are steps of a task on the stream task pool, which runs while there are
// entries; the consumers themselves send on their streams' delivery lines.
//
// Threads: published from the publish path; the destructor cancels the task, so it is not called on a
// network loop (the program ends it at its exit).
class ChannelRtpOutputs : public IPublishRtpOutput {
public:
    static constexpr int kDelayMs = 3000;
    static constexpr int kPassMs = 200;

    explicit ChannelRtpOutputs(ClientBroadcastStreamManager& registry);
    ~ChannelRtpOutputs() override;

    void published(const std::string& app, const std::string& name, const ClientBroadcastStream* stream,
                   const std::string& address, int videoPort, int audioPort) override;

private:
    struct Entry {
        std::string app;
        std::string name;
        std::weak_ptr<ClientBroadcastStream> stream;  // identity only: expires with the stream
        std::string address;
        int videoPort = 0;
        int audioPort = 0;
        int64_t dueMs = 0;
        std::unique_ptr<RTPConsumer> consumer;  // null while waiting
    };

    int64_t step();
    // One pass: attaches the due entries and drops those whose stream has gone. Under m_mutex.
    void pass(int64_t now);

    ClientBroadcastStreamManager& m_registry;
    std::mutex m_mutex;
    std::vector<Entry> m_entries;  // m_mutex
    // m_mutex: the task is scheduled or running and will pass over the entries again.
    bool m_passing = false;
    PacedTaskPool::TaskRef m_task;  // m_mutex
};
