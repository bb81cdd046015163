#include "streams/FLVBroadcastStream.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "media/Message.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/StreamTaskPool.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

namespace {

bool isNotify(const BaseMessage& message) { return message.kind() == MessageKind::kNotify; }

}  // namespace

FLVBroadcastStream::FLVBroadcastStream() = default;

// The play task ends before the members its steps use.
FLVBroadcastStream::~FLVBroadcastStream() { close(); }

void FLVBroadcastStream::setFiles(const std::string& list) { ServerUtil::tokenize(list, ";", &m_files); }

void FLVBroadcastStream::registerStream() { ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(this); }

void FLVBroadcastStream::start() {
    if (!m_closed) return;
    openForMedia();
    // Without the delay tasks a delayed channel would queue its messages for ever.
    if (delaySeconds() >= 1) startDelayTasks();
    registerStream();
    m_turn = 0;
    m_playedInTurn = false;
    // After the task of an earlier run, which used the same reader.
    m_playTask = streamTaskPool().scheduleAfter(m_playTask, [this] { return playStep(); });
}

void FLVBroadcastStream::close() {
    ClientBroadcastStream::close();
    streamTaskPool().cancel(m_playTask);
    // A file cut short counts up to where it was read: a start again goes on after it.
    if (m_reader.isOpen()) endFile();
}

void FLVBroadcastStream::pushMessage(BaseMessage* message) {
    if (message == nullptr || isNotify(*message)) return;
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

int64_t FLVBroadcastStream::playStep() {
    try {
        if (m_closed) return -1;
        if (m_files.empty()) {
            logWarn("%s has no file to play", getKey().c_str());
            return -1;  // the stream idles until it closes
        }
        if (!m_reader.isOpen() && !openFile()) return m_timings.idleListPauseMs;
        const int64_t next = m_reader.play([this](BaseMessage& message) {
            if (!isNotify(message)) {
                m_fileEnd = std::max<int64_t>(m_fileEnd, message.getTimestamp());
                // The file's first media message sets the pace of the rest.
                if (!m_reader.anchored()) m_reader.anchor(message.getTimestamp());
            }
            pushMessage(&message);
            return !m_closed;
        });
        if (next != PacedFileReader::kEnded) return next;
        return nextFile(endFile());
    } catch (const std::exception& error) {
        logWarn("play thread of %s: %s", getKey().c_str(), error.what());
        return -1;
    }
}

bool FLVBroadcastStream::openFile() {
    // At most one turn in a step, also without a pause between turns.
    for (size_t tried = 0; tried < m_files.size(); ++tried) {
        const std::string& path = m_files[m_turn % m_files.size()];
        if (::access(path.c_str(), F_OK) == 0) {
            m_reader.open(path);
            return true;
        }
        logError("file %s doesn't exist!", path.c_str());
        if (nextFile(false) > 0) return false;
    }
    return false;
}

bool FLVBroadcastStream::endFile() {
    if (const BaseMessage* held = m_reader.held(); held != nullptr && !isNotify(*held)) {
        m_fileEnd = std::max<int64_t>(m_fileEnd, held->getTimestamp());
    }
    m_reader.close();
    const int64_t end = m_fileEnd;
    m_fileEnd = -1;
    // A file that gave nothing moves nothing.
    if (end < 0) return false;
    m_timestampOffset = m_timestampOffset < 0 ? end : m_timestampOffset + end;
    return true;
}

int64_t FLVBroadcastStream::nextFile(bool played) {
    m_playedInTurn = m_playedInTurn || played;
    if (++m_turn % m_files.size() != 0) return 0;
    const bool playedAny = m_playedInTurn;
    m_playedInTurn = false;
    // No file of the list could be played: a pause before the list is tried again.
    return playedAny ? 0 : m_timings.idleListPauseMs;
}
