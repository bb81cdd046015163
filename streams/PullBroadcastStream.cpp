#include "streams/PullBroadcastStream.h"

#include "common/Log.h"
#include "common/UrlForLog.h"
#include "media/MediaMessages.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PlayServices.h"
#include "streams/PulledChannelFailures.h"
#include "streams/PullFailureNotices.h"
#include "streams/StreamPeerJobs.h"
#include "streams/StreamServices.h"
#include "streams/StreamTaskPool.h"
#include "streams/TransferJobSocket.h"

// What the pull's task holds between its steps; it goes with the task.
struct PullBroadcastStream::Link {
    std::string engine;  // ip:port of the transfer program asked last, for the log lines
    std::unique_ptr<PeerJob<TransferJobSocket::Opened>> opening;
    std::unique_ptr<TransferJobSocket> connection;
    // The connection has brought media (a frame, not only codec headers): the source works.
    bool mediaCame = false;
    bool waitsForEngine = false;  // no transfer program was registered at the last look
    // Why the transfer program ends the connection's job, when it said so in a stop record: it stops.
    std::string stopReason;
    // The transfer program (ip:port) that ended the last connection with a stop record, until a connection
    // to it works again: while it restarts, a connection it refuses is no new failure of the pull.
    std::string stoppedEngine;
};

PullBroadcastStream::PullBroadcastStream() = default;

PullBroadcastStream::~PullBroadcastStream() {
    logDebug("Delete PullBroadcastStream");
    close();
    PacedTaskPool::TaskRef check;
    {
        std::lock_guard<std::mutex> lock(m_autoCloseMutex);
        check = m_autoCloseTask;
    }
    // Outside the mutex, which the check itself takes; the pull's step uses this stream too.
    streamTaskPool().cancel(check);
    streamTaskPool().cancel(m_pullTask);
    logDebug("Exit Delete PullBroadcastStream");
}

void PullBroadcastStream::close() {
    const bool wasOpen = !isClosed();
    ClientBroadcastStreamWithPlayback::close();
    // Not waited for: close may come from a network loop. The connection ends with the task.
    PacedTaskPool::TaskRef task;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        task = m_pullTask;
    }
    streamTaskPool().stop(task);
    if (!wasOpen) return;
    logPerAttempt("pulled stream " + getKey() + " closed: its pull from " + urlForLog(m_pullUrl) + " stops");
}

bool PullBroadcastStream::start() {
    if (!ClientBroadcastStreamWithPlayback::start()) return false;
    if (m_pullStarted.exchange(true)) return true;
    auto link = std::make_shared<Link>();
    m_playerSeenMs = platform::nowMs();
    std::lock_guard<std::mutex> lock(m_taskMutex);
    // The steps hold the stream: a failed lazy pull takes it off the registry from within a step
    // (closeLazyPull), and the registry's reference may have been the last.
    m_pullTask = streamTaskPool().schedule([this, link, hold = m_holds.token()] { return pullStep(*link); });
    return true;
}

int64_t PullBroadcastStream::pullStep(Link& link) {
    if (isClosed() || closedForWantOfPlayers()) return -1;
    if (link.connection) return readRecords(link);
    if (link.opening) return takeOpened(link);
    return startOpening(link);
}

int64_t PullBroadcastStream::startOpening(Link& link) {
    std::string ip;
    int port = 0;
    ITransferEngines* engines = streamServices().transferEngines;
    if (engines == nullptr || !engines->find(&ip, &port)) {
        // No failure of the pull: at start-up the watchdog starts the transfer program only after the
        // services are open, and a transfer program that goes has ended a connection, logged as failed.
        if (!link.waitsForEngine) {
            logInfo("pull of %s/%s waits until a transfer program (zelkrelay) registers; looked for every %d ms",
                    getApp().c_str(), getName().c_str(), m_pullTimings.noEngineWaitMs);
        }
        link.waitsForEngine = true;
        return m_pullTimings.noEngineWaitMs;
    }
    link.waitsForEngine = false;
    logDebug("find a TransferEngine, ip:%s, port:%d livename %s", ip.c_str(), port, getName().c_str());
    link.engine = ip + ":" + std::to_string(port);
    const std::string request = m_pullRequestJson;
    const int timeoutMs = m_pullTimings.ioTimeoutMs;
    link.opening = PeerJob<TransferJobSocket::Opened>::start(
        [ip, port, request, timeoutMs] { return TransferJobSocket::open(ip, port, "PullStream", request, timeoutMs); },
        BlockingJobPool::Kind::kTransferProgram);
    return link.opening ? kPeerPollMs : m_pullTimings.connectRetryMs;
}

int64_t PullBroadcastStream::takeOpened(Link& link) {
    TransferJobSocket::Opened opened;
    int64_t endedMs = 0;
    if (!link.opening->take(opened, endedMs)) return kPeerPollMs;
    link.opening.reset();
    if (!opened.connection) {
        if (!opened.sendFailed && link.engine == link.stoppedEngine) {
            logDebug("pull of %s: the transfer program at %s, which stopped, has not come back yet", getKey().c_str(),
                     link.engine.c_str());
            return pauseLeft(endedMs, m_pullTimings.connectRetryMs);
        }
        pullFailed(opened.sendFailed ? "send command StreamTransfer error to TransferEngine " + link.engine
                                     : "can't connect to pull engine: " + link.engine,
                   pulledchannelfailures::Side::kTransferProgram);
        return pauseLeft(endedMs, m_pullTimings.connectRetryMs);
    }
    link.connection = std::move(opened.connection);
    link.mediaCame = false;
    link.stoppedEngine.clear();
    logPerAttempt("pulling " + getKey() + " from " + urlForLog(m_pullUrl));
    m_timeline.newConnection();
    return readRecords(link);
}

int64_t PullBroadcastStream::readRecords(Link& link) {
    MediaFrameRecord record;
    size_t bytesRead = 0;
    while (!isClosed()) {
        if (bytesRead >= kPeerStepBytes) return 0;  // the other streams' turn; back at once
        const MediaFrameRead result = link.connection->readRecord(record, platform::nowMs());
        if (result == MediaFrameRead::kPending) return kPeerPollMs;
        if (result == MediaFrameRead::kRecord && record.type == kMediaFrameProgramStops) {
            // The transfer program closes the connection next: its end is said with this.
            link.stopReason = sourceFailureReason(record);
            bytesRead += kMediaFrameRecordHeaderBytes + record.body.size();
            continue;
        }
        if (result != MediaFrameRead::kRecord || record.type == kMediaFrameSourceFailed) {
            if (!isClosed()) {
                const Failure failure = failureOf(link, result, record);
                pullFailed(failure.reason, failure.side);
            }
            const bool mediaCame = link.mediaCame;
            link.stoppedEngine = link.stopReason.empty() ? std::string() : link.engine;
            link.stopReason.clear();
            link.connection.reset();
            // An attempt that brought no media (a source that cannot be opened, a transfer program that
            // refuses the job, a camera that answers and drops the session) is not retried at once, which
            // would be a busy loop of connections and log lines; one that brought media is, so that
            // players go on as soon as the source is back.
            return mediaCame ? 0 : m_pullTimings.connectRetryMs;
        }
        const bool media = (record.type == kMediaFrameVideo || record.type == kMediaFrameAudio) &&
                           !isCodecHeaderRecord(record);
        if (media && !link.mediaCame) {
            pullWorks();
            link.mediaCame = true;
        }
        bytesRead += kMediaFrameRecordHeaderBytes + record.body.size();
        if (record.type != kMediaFrameVideo && record.type != kMediaFrameAudio) continue;
        std::unique_ptr<BaseMessage> message = mediaMessageOf(record, m_timeline.place(record.timestamp));
        pushMessage(message.get());
        if (!isCodecHeaderRecord(record)) m_framesCame.store(true);
    }
    return -1;
}

PullBroadcastStream::Failure PullBroadcastStream::failureOf(const Link& link, MediaFrameRead result,
                                                            const MediaFrameRecord& record) const {
    using pulledchannelfailures::Side;
    // The transfer program says why its source could not be opened, ended the session or went quiet, in
    // its last record, or that it stops, before it closes the connection. One that falls silent is ended
    // after the read time-out: nothing came, which is its source's doing while the transfer program is
    // registered, and the transfer program's log says what it saw of the source. One that ends the job
    // without a reason leaves it to that log.
    if (result == MediaFrameRead::kRecord) return {sourceFailureReason(record), Side::kCamera};
    const std::string read = mediaFrameReadError(result);
    if (!link.stopReason.empty()) return {read + " (" + link.stopReason + ")", Side::kTransferProgram};
    if (link.connection->fellSilent()) {
        const int timeoutMs = m_pullTimings.ioTimeoutMs;
        const std::string silence =
            timeoutMs % 1000 == 0 ? std::to_string(timeoutMs / 1000) + " s" : std::to_string(timeoutMs) + " ms";
        if (!stillRegistered(link)) {
            return {read + " (the transfer program sent nothing for " + silence + " and is no longer registered)",
                    Side::kTransferProgram};
        }
        if (link.mediaCame) {
            return {read + " (its source stopped sending " + silence +
                        " ago: its publisher has stopped, or the camera has fallen silent)",
                    Side::kCamera};
        }
        return {read + " (its source sent no media within " + silence + ")", Side::kCamera};
    }
    if (link.mediaCame) {
        return {read + " (the transfer program ended the job without a reason; logs/zelkrelay.log may say why)",
                Side::kTransferProgram};
    }
    return {"no media and no reason came from the transfer program (" + read + "; logs/zelkrelay.log may say why)",
            Side::kTransferProgram};
}

bool PullBroadcastStream::stillRegistered(const Link& link) {
    ITransferEngines* engines = streamServices().transferEngines;
    std::string ip;
    int port = 0;
    return engines != nullptr && engines->find(&ip, &port) && ip + ":" + std::to_string(port) == link.engine;
}

void PullBroadcastStream::pullFailed(const std::string& reason, pulledchannelfailures::Side side) {
    // The players waiting for the first media are answered not found now. A lazy pull that has no other
    // player then has nobody left to pull for: it closes, and the channel's next player starts another.
    const bool closes = m_lazy && m_autoClose && consumerCount() == 0;
    // Before the players are told: those that then leave may close the stream before the run is counted.
    m_inFailedRun.store(true);
    const pulledchannelfailures::Refusals told = PullFailureNotices::getInstance().failed(getKey());
    const std::string whatNext =
        closes ? "players are answered not found until a pull brings media, each new player starting one"
               : "tried again every " + std::to_string(m_pullTimings.connectRetryMs) + " ms until it works";
    pulledchannelfailures::failed(getKey(), m_pullUrl, reason, side, told, whatNext);
    if (closes) closeLazyPull();
}

void PullBroadcastStream::logPerAttempt(const std::string& line) const {
    if (m_inFailedRun.load() || pulledchannelfailures::failing(getKey())) {
        logDebugText(line);
    } else {
        logInfoText(line);
    }
}

void PullBroadcastStream::pullWorks() {
    m_inFailedRun.store(false);
    pulledchannelfailures::works(getKey(), m_pullUrl);
}

void PullBroadcastStream::consumerLeft() {
    if (!m_lazy || !m_autoClose || isClosed()) return;
    // The count is read under the check's mutex, which the check also holds when it finds a player
    // and ends: a last player that leaves then either is seen by that check or starts a new one.
    std::lock_guard<std::mutex> lock(m_autoCloseMutex);
    if (m_autoClosePending || consumerCount() > 0 || waitingPlayers() > 0) return;
    m_autoClosePending = true;
    m_autoCloseTask = streamTaskPool().scheduleAfter(m_autoCloseTask, [this, hold = m_holds.token()] {
        closeWhenIdle();
        return int64_t(-1);
    });
}

void PullBroadcastStream::closeWhenIdle() {
    {
        std::lock_guard<std::mutex> lock(m_autoCloseMutex);
        // A player may have come meanwhile.
        if (isClosed() || consumerCount() > 0 || waitingPlayers() > 0) {
            m_autoClosePending = false;
            return;
        }
    }
    logPerAttempt("pulled stream " + getKey() +
                  " has no player left: it closes (autoClosePull), and the next player starts its pull again");
    closeLazyPull();
}

bool PullBroadcastStream::closedForWantOfPlayers() {
    if (!m_lazy || !m_autoClose) return false;
    // A request refused for want of media, a player that gave up before the first media, another node
    // that asked: whoever started the pull, nobody may ever join it, and no player's leaving would close it.
    const int64_t now = platform::nowMs();
    if (consumerCount() > 0 || waitingPlayers() > 0) {
        m_playerSeenMs = now;
        return false;
    }
    if (now - m_playerSeenMs < m_pullTimings.mediaWaitMs) return false;
    logInfo("pulled stream %s/%s has had no player for %d ms: it closes (autoClosePull), and the next player "
            "starts its pull again",
            getApp().c_str(), getName().c_str(), m_pullTimings.mediaWaitMs);
    closeLazyPull();
    return true;
}

void PullBroadcastStream::closeLazyPull() {
    // Off the registry too, so that the next player starts a new pull instead of finding a closed stream.
    playRegistry().DelClientBroadcastStream(this, false);
    close();
}
