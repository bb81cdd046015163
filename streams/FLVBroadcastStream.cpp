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

// The play task ends before the members its steps use (deferred deletion has waited for a step under way
// already: it holds the stream).
FLVBroadcastStream::~FLVBroadcastStream() {
    close();
    streamTaskPool().cancel(m_playTask);
}

void FLVBroadcastStream::setFiles(const std::string& list) { ServerUtil::tokenize(list, ";", &m_files); }

std::shared_ptr<ClientBroadcastStream> FLVBroadcastStream::registerStream() {
    return ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(this);
}

bool FLVBroadcastStream::start() {
    if (!m_closed) return true;
    if (!openForMedia()) return false;
    // Without the delay tasks a delayed channel would queue its messages for ever.
    if (delaySeconds() >= 1) startDelayTasks();
    // Held until the play task is started: once listed, an administrator's delete may remove and close the
    // stream, and the list's reference may be the only one.
    const std::shared_ptr<ClientBroadcastStream> listed = registerStream();
    // On the disk threads, named by the list it reads, and after the task of an earlier run, which used
    // the same reader: its first step takes over from where that one stopped.
    std::string list;
    for (const std::string& file : m_files) list += (list.empty() ? "" : ";") + file;
    m_playTask = streamTaskPool().scheduleAfterOnDisk(
        m_playTask, diskStepName(list), [this, hold = m_holds.token(), begun = false]() mutable {
            if (!begun) {
                begun = true;
                beginPlay();
            }
            return playStep();
        });
    return true;
}

void FLVBroadcastStream::close() {
    ClientBroadcastStream::close();
    // Stopped, not cancelled: a step under way may wait for the disk. It holds the stream, and ends the
    // file it plays (stopPlaying).
    streamTaskPool().stop(m_playTask);
}

void FLVBroadcastStream::beginPlay() {
    // A file that close cut short counts up to where it was read: this run goes on after it.
    if (m_reader.isOpen()) endFile();
    m_turn = 0;
    m_playedInTurn = false;
}

int64_t FLVBroadcastStream::stopPlaying() {
    if (m_reader.isOpen()) endFile();
    return -1;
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
        if (m_closed) return stopPlaying();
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
        if (m_closed) return stopPlaying();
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
