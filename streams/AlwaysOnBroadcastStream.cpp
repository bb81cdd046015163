#include "streams/AlwaysOnBroadcastStream.h"

#include "common/Log.h"
#include "media/IConsumer.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "streams/ConsumerSubscriptions.h"
#include "streams/StreamTaskPool.h"

#include <memory>

AlwaysOnBroadcastStream::AlwaysOnBroadcastStream(bool stillFrameMode) : m_stillFrameMode(stillFrameMode) {}

AlwaysOnBroadcastStream::~AlwaysOnBroadcastStream() { close(); }

bool AlwaysOnBroadcastStream::start() {
    if (!m_stillFrameMode) return FLVBroadcastStream::start();
    if (!m_closed) return true;
    if (!openForMedia()) return false;
    std::lock_guard<std::mutex> lock(m_stillMutex);
    m_stopping = false;
    if (m_keepAlive) startSpellLocked();
    return true;
}

void AlwaysOnBroadcastStream::close() {
    FLVBroadcastStream::close();
    PacedTaskPool::TaskRef spell;
    {
        std::lock_guard<std::mutex> lock(m_stillMutex);
        m_stopping = true;
        m_sending = false;
        spell = m_keepAliveTask;
    }
    // Outside the lock, which the step takes; it also waits for the spells before it.
    streamTaskPool().cancel(spell);
}

void AlwaysOnBroadcastStream::setStillFrame(IoBuffer* videoBody) {
    if (videoBody == nullptr) return;
    // A copy of the bytes from the body's position on; the body (the closing stream's) is left as it is.
    auto copy = std::make_shared<IoBuffer>(videoBody->remaining());
    copy->putBytes(videoBody->array() + videoBody->position(), videoBody->remaining());
    std::lock_guard<std::mutex> lock(m_stillMutex);
    m_stillFrame = std::move(copy);
}

void AlwaysOnBroadcastStream::startKeepAlive() {
    std::lock_guard<std::mutex> lock(m_stillMutex);
    m_keepAlive = true;
    startSpellLocked();
}

void AlwaysOnBroadcastStream::handOverConsumers(ClientBroadcastStream* live) {
    {
        std::lock_guard<std::mutex> lock(m_stillMutex);
        m_keepAlive = false;
        // Stopped, not cancelled: the new publisher's thread does not wait for a frame being sent.
        if (m_sending) streamTaskPool().stop(m_keepAliveTask);
        m_sending = false;
    }
    if (live == nullptr) return;
    // As a closing stream hands its players over: under the record's mutex, taken off here with this
    // stream's lock, then subscribed there with no stream lock held; a player that leaves meanwhile is
    // on one of the two and leaves from it.
    std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
    const std::vector<IConsumer*> players =
        m_fanOut.takeOff([](ConsumerKind kind) { return kind != ConsumerKind::kPushEngine; });
    for (IConsumer* player : players) ConsumerSubscriptions::forget(player);
    for (IConsumer* player : players) {
        player->resetTimeline();
        if (!live->subscribe(player)) ClientBroadcastStream::subscribe(player);
    }
}

void AlwaysOnBroadcastStream::startSpellLocked() {
    if (m_sending || m_stopping) return;
    if (!m_stillFrame) {
        m_keepAlive = false;  // nothing was handed over: nothing to send
        return;
    }
    // The spell keeps the frame handed over last: a frame handed over later replaces it here, not there,
    // and waits for the next spell.
    std::shared_ptr<IoBuffer> frame = m_stillFrame;
    m_sending = true;
    m_keepAliveTask = streamTaskPool().scheduleAfter(m_keepAliveTask, [this, frame] { return sendStillFrame(frame); });
}

int64_t AlwaysOnBroadcastStream::sendStillFrame(const std::shared_ptr<IoBuffer>& frame) {
    {
        std::lock_guard<std::mutex> lock(m_stillMutex);
        if (!m_keepAlive || m_stopping) return -1;  // the spell ended as this step began
    }
    m_stillTimestamp += m_timings.keepAliveMs;
    // A message of its own for each step, over the one payload that the earlier steps' messages share
    // with the players and the catch-up cache: nothing moves it, while a player that joins on another
    // thread is handed those messages.
    VideoMessage still(frame);
    still.setTimestamp(m_stillTimestamp);
    pushMessage(&still);
    return m_timings.keepAliveMs;
}

AlwaysOnBroadcastStreamManager& AlwaysOnBroadcastStreamManager::getInstance() {
    static auto* instance = new AlwaysOnBroadcastStreamManager();
    return *instance;
}

AlwaysOnBroadcastStreamManager::~AlwaysOnBroadcastStreamManager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams.clear();
    m_owned.clear();
}

void AlwaysOnBroadcastStreamManager::add(const std::string& app, const std::string& name,
                                         AlwaysOnBroadcastStream* stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_owned.emplace_back(stream);
    m_streams.emplace(app + "/" + name, stream);  // the first stream filed under a key stays
}

IAlwaysOnStream* AlwaysOnBroadcastStreamManager::find(const std::string& app, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_streams.find(app + "/" + name);
    return found == m_streams.end() ? nullptr : found->second;
}

void AlwaysOnBroadcastStreamManager::updateBitRates() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_streams) entry.second->updateBitRate();
}
