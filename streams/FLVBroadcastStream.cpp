#include "streams/FLVBroadcastStream.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "common/StartThread.h"
#include "media/Message.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/MessageInput.h"
#include "streams/PlayServices.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

FLVBroadcastStream::FLVBroadcastStream() = default;

FLVBroadcastStream::~FLVBroadcastStream() {
    close();
    joinPlayThread();
}

void FLVBroadcastStream::setFiles(const std::string& list) { ServerUtil::tokenize(list, ";", &m_files); }

void FLVBroadcastStream::registerStream() { ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(this); }

void FLVBroadcastStream::start() {
    if (!m_closed) return;
    joinPlayThread();
    openForMedia();
    // Without the delay tasks a delayed channel would queue its messages for ever.
    if (m_delaySeconds >= 1) startDelayTasks();
    registerStream();
    startPlayThread();
}

void FLVBroadcastStream::startPlayThread() {
    startThread(m_playThread, "FLVPlayThread", [this] {
        try {
            run();
        } catch (const std::exception& error) {
            logWarn("play thread of %s: %s", getKey().c_str(), error.what());
        }
    });
}

void FLVBroadcastStream::joinPlayThread() {
    if (m_playThread.joinable() && m_playThread.get_id() != std::this_thread::get_id()) m_playThread.join();
}

void FLVBroadcastStream::close() {
    ClientBroadcastStream::close();
    joinPlayThread();
}

void FLVBroadcastStream::pushMessage(BaseMessage* message) {
    if (message == nullptr || std::strcmp(message->getClassName(), "NotifyMessage") == 0) return;
    if (m_startTick < 0) m_startTick = platform::nowMs();
    if (m_firstTimestamp < 0) m_firstTimestamp = message->getTimestamp();
    if (m_timestampOffset >= 0) {
        message->setTimestamp(
            static_cast<int32_t>(static_cast<uint32_t>(message->getTimestamp()) + static_cast<uint32_t>(m_timestampOffset)));
    }
    try {
        ClientBroadcastStream::pushMessage(message);
    } catch (const std::exception& error) {
        logWarn("%s: a message could not be handed on: %s", getKey().c_str(), error.what());
    }
}

void FLVBroadcastStream::run() {
    const size_t count = m_files.size();
    if (count == 0) {
        logWarn("%s has no file to play", getKey().c_str());
        while (sleepUnlessClosed(m_timings.idleListPauseMs)) {
        }
        return;
    }
    bool playedInPass = false;
    for (size_t turn = 0; !m_closed; ++turn) {
        if (playFile(m_files[turn % count])) playedInPass = true;
        if (turn % count != count - 1) continue;
        // No file of the list could be played: wait before trying the list again.
        if (!playedInPass && !sleepUnlessClosed(m_timings.idleListPauseMs)) return;
        playedInPass = false;
    }
}

bool FLVBroadcastStream::playFile(const std::string& path) {
    if (::access(path.c_str(), F_OK) != 0) {
        logError("file %s doesn't exist!", path.c_str());
        return false;
    }
    m_firstTimestamp = -1;
    m_startTick = -1;
    PlayItem item = filePlayItem(path, false);
    MessageInput input(&item, playServices().vodSources);
    // The file's highest timestamp, not its last: audio and video interleave, and the next file must
    // go on after both.
    int64_t endTimestamp = -1;
    while (!m_closed) {
        std::unique_ptr<RTMPMessage> message(input.pullMessage());
        if (!message) break;
        BaseMessage* body = message->getBody();
        if (body == nullptr) continue;
        if (std::strcmp(body->getClassName(), "NotifyMessage") != 0) {
            endTimestamp = std::max<int64_t>(endTimestamp, body->getTimestamp());
        }
        const int64_t wait = waitTime(*body);
        if (wait > 0 && !sleepUnlessClosed(static_cast<int>(wait))) break;
        pushMessage(body);
    }
    // The next file goes on from where this one ended; a file that gave nothing moves nothing.
    if (endTimestamp >= 0) m_timestampOffset = m_timestampOffset < 0 ? endTimestamp : m_timestampOffset + endTimestamp;
    return endTimestamp >= 0;
}

int64_t FLVBroadcastStream::waitTime(const BaseMessage& message) const {
    if (m_firstTimestamp < 0) return 0;
    const int64_t wait = (int64_t(message.getTimestamp()) - m_firstTimestamp) - (platform::nowMs() - m_startTick);
    return wait > 0 ? wait : 0;
}
