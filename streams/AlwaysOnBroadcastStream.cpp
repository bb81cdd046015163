#include "streams/AlwaysOnBroadcastStream.h"

#include "common/Log.h"
#include "common/StartThread.h"
#include "media/IConsumer.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "streams/ConsumerSubscriptions.h"

AlwaysOnBroadcastStream::AlwaysOnBroadcastStream(bool stillFrameMode) : m_stillFrameMode(stillFrameMode) {}

AlwaysOnBroadcastStream::~AlwaysOnBroadcastStream() { close(); }

void AlwaysOnBroadcastStream::start() {
    if (!m_stillFrameMode) {
        FLVBroadcastStream::start();
        return;
    }
    if (!m_closed) return;
    openForMedia();
    {
        std::lock_guard<std::mutex> lock(m_stillMutex);
        m_stopping = false;
    }
    if (!m_keepAliveThread.joinable()) startThread(m_keepAliveThread, "KeepAliveThread", [this] { keepAliveThread(); });
}

void AlwaysOnBroadcastStream::close() {
    FLVBroadcastStream::close();
    {
        std::lock_guard<std::mutex> lock(m_stillMutex);
        m_stopping = true;
    }
    m_stillWake.notify_all();
    if (m_keepAliveThread.joinable() && m_keepAliveThread.get_id() != std::this_thread::get_id()) m_keepAliveThread.join();
}

void AlwaysOnBroadcastStream::setStillFrame(IoBuffer* videoBody) {
    if (videoBody == nullptr) return;
    // A copy of the bytes from the body's position on; the body (the closing stream's) is left as it is.
    auto copy = std::make_unique<IoBuffer>();
    copy->putBytes(videoBody->array() + videoBody->position(), videoBody->remaining());
    copy->setPosition(0);
    std::lock_guard<std::mutex> lock(m_stillMutex);
    m_stillFrame = std::move(copy);
}

void AlwaysOnBroadcastStream::startKeepAlive() {
    {
        std::lock_guard<std::mutex> lock(m_stillMutex);
        m_keepAlive = true;
    }
    m_stillWake.notify_all();
}

void AlwaysOnBroadcastStream::handOverConsumers(ClientBroadcastStream* live) {
    {
        std::lock_guard<std::mutex> lock(m_stillMutex);
        m_keepAlive = false;
    }
    m_stillWake.notify_all();
    if (live == nullptr) return;
    // As a closing stream hands its players over: under the record's mutex, taken off here with this
    // stream's lock, then subscribed there with no stream lock held; a player that leaves meanwhile is
    // on one of the two and leaves from it.
    std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
    std::vector<IConsumer*> players;
    {
        std::lock_guard<std::mutex> lock(m_consumerMutex);
        for (size_t i = m_consumers.size(); i-- > 0;) {
            players.push_back(m_consumers[i]);
            ConsumerSubscriptions::forget(m_consumers[i]);
        }
        m_consumers.clear();
    }
    for (IConsumer* player : players) {
        player->resetTimeline();
        live->subscribe(player);
    }
}

void AlwaysOnBroadcastStream::keepAliveThread() {
    std::unique_lock<std::mutex> lock(m_stillMutex);
    for (;;) {
        m_stillWake.wait(lock, [this] { return m_keepAlive || m_stopping; });
        if (m_stopping) return;
        sendStillFrames(lock);
    }
}

void AlwaysOnBroadcastStream::sendStillFrames(std::unique_lock<std::mutex>& lock) {
    if (!m_stillFrame) {
        m_keepAlive = false;  // nothing was handed over: nothing to send
        return;
    }
    VideoMessage frame(m_stillFrame->array(), m_stillFrame->limit());
    while (m_keepAlive && !m_stopping) {
        m_stillTimestamp += m_timings.keepAliveMs;
        frame.setTimestamp(m_stillTimestamp);
        lock.unlock();
        pushMessage(&frame);
        frame.getData()->setPosition(0);  // the same bytes again next time
        lock.lock();
        m_stillWake.wait_for(lock, std::chrono::milliseconds(m_timings.keepAliveMs),
                             [this] { return !m_keepAlive || m_stopping; });
    }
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
