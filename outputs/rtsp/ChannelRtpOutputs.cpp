#include "outputs/rtsp/ChannelRtpOutputs.h"

#include "common/Log.h"
#include "outputs/rtsp/RTPConsumer.h"
#include "outputs/rtsp/RtpMediaSetup.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/StreamTaskPool.h"

// Holds RTP outputs of published channels until they are due. published queues an entry that falls
// due kDelayMs later. A paced task on the stream task pool then calls step, which runs pass under
// m_mutex every kPassMs. pass attaches an RTPConsumer to the channel's stream once its entry is
// due, and drops entries whose stream was replaced or closed, taking their consumer off it. When
// no entry is left, step stops the passes and clears m_passing, so the next publish schedules them
// again.
ChannelRtpOutputs::ChannelRtpOutputs(ClientBroadcastStreamManager& registry) : m_registry(registry) {
    // Made before this object, the pool outlives it even where both are statics of the program.
    streamTaskPool();
}

ChannelRtpOutputs::~ChannelRtpOutputs() {
    // The task is read under the lock but cancelled outside it, since step takes the same lock.
    PacedTaskPool::TaskRef task;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        task = m_task;
    }
    streamTaskPool().cancel(task);
    for (Entry& entry : m_entries) {
        if (entry.consumer) ClientBroadcastStream::leaveAnyStream(entry.consumer.get());
    }
}

void ChannelRtpOutputs::published(const std::string& app, const std::string& name, const ClientBroadcastStream* stream,
                                  const std::string& address, int videoPort, int audioPort) {
    std::shared_ptr<ClientBroadcastStream> listed = m_registry.holdStream(app, name);
    if (listed == nullptr || listed.get() != stream) return;  // replaced already: its own publish attaches
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry entry;
    entry.app = app;
    entry.name = name;
    entry.stream = listed;
    entry.address = address;
    entry.videoPort = videoPort;
    entry.audioPort = audioPort;
    // The output starts kDelayMs after the publish, not at once.
    entry.dueMs = static_cast<int64_t>(platform::nowMs()) + kDelayMs;
    m_entries.push_back(std::move(entry));
    if (m_passing) return;
    m_passing = true;
    // The task captures this, so the destructor cancels it before the entries go.
    m_task = streamTaskPool().schedule([this] { return step(); });
}

int64_t ChannelRtpOutputs::step() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An exception in a pass is logged and the passes go on.
    try {
        pass(static_cast<int64_t>(platform::nowMs()));
    } catch (const std::exception& error) {
        logError("RTP outputs: %s", error.what());
    }
    // The returned value is the delay before the next pass.
    if (!m_entries.empty()) return kPassMs;
    m_passing = false;  // the next publish starts the passes again
    return -1;
}

void ChannelRtpOutputs::pass(int64_t now) {
    for (size_t i = 0; i < m_entries.size();) {
        Entry& entry = m_entries[i];
        const std::shared_ptr<ClientBroadcastStream> current = m_registry.holdStream(entry.app, entry.name);
        // entry.stream is weak: a stream that is gone, closed, or no longer the one listed under
        // the name breaks the match.
        const bool same = current != nullptr && !current->isClosed() && current == entry.stream.lock();
        // A mismatch drops an attached entry at once, but an unattached one only once it is due.
        if (!same && (entry.consumer || now >= entry.dueMs)) {
            if (entry.consumer) ClientBroadcastStream::leaveAnyStream(entry.consumer.get());
            m_entries.erase(m_entries.begin() + static_cast<long>(i));
            continue;
        }
        // Arriving here unattached and due means the stream matched, so current is not null.
        if (!entry.consumer && now >= entry.dueMs) {
            RtpMediaSetup setup = RtpMediaSetup::of(*current);
            setup.video = entry.videoPort > 0;  // the parameter sets may still come with the stream
            // Audio is sent only when the stream has it and an audio port was given.
            setup.audio = setup.audio && entry.audioPort > 0;
            auto consumer = std::make_unique<RTPConsumer>(setup, entry.address, entry.videoPort, entry.audioPort);
            if (!current->subscribe(consumer.get())) {
                // It closed just now: its entry goes, and the channel's next publish makes its own.
                m_entries.erase(m_entries.begin() + static_cast<long>(i));
                continue;
            }
            entry.consumer = std::move(consumer);
            logInfo("RTP output of %s/%s to %s, video port %d, audio port %d", entry.app.c_str(), entry.name.c_str(),
                    entry.address.c_str(), entry.videoPort, entry.audioPort);
        }
        ++i;
    }
}
