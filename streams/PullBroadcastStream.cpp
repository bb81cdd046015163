#include "streams/PullBroadcastStream.h"

#include "common/Log.h"
#include "common/StartThread.h"
#include "common/UrlForLog.h"
#include "media/MediaMessages.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PlayServices.h"
#include "streams/StreamServices.h"
#include "streams/TransferJobSocket.h"

#include <exception>

PullBroadcastStream::PullBroadcastStream() = default;

PullBroadcastStream::~PullBroadcastStream() {
    logDebug("Delete PullBroadcastStream");
    close();
    if (m_pullThread.joinable()) m_pullThread.join();
    std::thread check;
    {
        std::lock_guard<std::mutex> lock(m_autoCloseMutex);
        check.swap(m_autoCloseThread);
    }
    if (check.joinable()) check.join();  // outside the mutex, which the check itself takes
    logDebug("Exit Delete PullBroadcastStream");
}

void PullBroadcastStream::close() {
    if (!isClosed()) logInfo("Close PullBroadcastStream");
    ClientBroadcastStreamWithPlayback::close();
    // A pull thread blocked in a read ends now, not after the read time-out.
    std::shared_ptr<TransferJobSocket> connection;
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        connection = m_connection;
    }
    if (connection) connection->shutDown();
    logInfo("Exit Close PullBroadcastStream");
}

void PullBroadcastStream::start() {
    ClientBroadcastStreamWithPlayback::start();
    if (m_pullStarted.exchange(true)) return;
    startThread(m_pullThread, "PullStreamThread", [this] { pullThread(); });
}

void PullBroadcastStream::pullThread() {
    try {
        while (!isClosed()) {
            std::string ip;
            int port = 0;
            ITransferEngines* engines = streamServices().transferEngines;
            if (engines == nullptr || !engines->find(&ip, &port)) {
                pullFailed("Can't find TransferEngine, wait for 5 seconds and try again livename " + m_name);
                sleepUnlessClosed(m_pullTimings.noEngineWaitMs);
                continue;
            }
            logDebug("find a TransferEngine, ip:%s, port:%d livename %s", ip.c_str(), port, m_name.c_str());
            pullOnce(ip, port);
        }
    } catch (const std::exception& error) {
        logWarn("PullBroadcastStream %s/%s: pull thread ended by %s", m_app.c_str(), m_name.c_str(), error.what());
    }
}

void PullBroadcastStream::pullOnce(const std::string& ip, int port) {
    bool sendFailed = false;
    std::shared_ptr<TransferJobSocket> connection =
        TransferJobSocket::open(ip, port, "PullStream", m_pullRequestJson, m_pullTimings.ioTimeoutMs, sendFailed);
    if (!connection) {
        const std::string engine = ip + ":" + std::to_string(port);
        pullFailed(sendFailed ? "send command StreamTransfer error to TransferEngine " + engine
                              : "can't connect to pull engine: " + engine);
        sleepUnlessClosed(m_pullTimings.connectRetryMs);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_connection = connection;
    }
    // A close between the open and the line above has not seen this connection.
    if (isClosed()) connection->shutDown();
    if (m_failedAttempts == 0) {
        logInfo("pulling %s/%s from %s", m_app.c_str(), m_name.c_str(), urlForLog(m_pullUrl).c_str());
    }
    m_timeline.newConnection();
    MediaFrameRecord record;
    bool delivered = false;
    while (!isClosed()) {
        const MediaFrameRead result = connection->readRecord(record);
        if (result != MediaFrameRead::kRecord) {
            if (!isClosed()) pullFailed(mediaFrameReadError(result));
            break;
        }
        if (!delivered) pullWorks();
        delivered = true;
        if (record.type != kMediaFrameVideo && record.type != kMediaFrameAudio) continue;
        std::unique_ptr<BaseMessage> message = mediaMessageOf(record, m_timeline.place(record.timestamp));
        pushMessage(message.get());
    }
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_connection.reset();
    }
    // A connection that ended before its first record (a transfer program that refuses the job) is not
    // retried at once, which would be a busy loop of connections and log lines; one that brought media
    // is, so that players go on as soon as the source is back.
    if (!delivered) sleepUnlessClosed(m_pullTimings.connectRetryMs);
}


void PullBroadcastStream::pullFailed(const std::string& what) {
    // A source that stays down is retried every second or so: one line when the failing starts, the
    // others only at debug level.
    if (m_failedAttempts++ == 0) {
        logError("pull of %s/%s from %s fails: %s; retried until it works again", m_app.c_str(), m_name.c_str(),
                 urlForLog(m_pullUrl).c_str(), what.c_str());
    } else {
        logDebug("pull of %s/%s failed again: %s", m_app.c_str(), m_name.c_str(), what.c_str());
    }
}

void PullBroadcastStream::pullWorks() {
    if (m_failedAttempts == 0) return;
    logInfo("pull of %s/%s from %s works again after %lld failed attempts", m_app.c_str(), m_name.c_str(),
            urlForLog(m_pullUrl).c_str(), static_cast<long long>(m_failedAttempts));
    m_failedAttempts = 0;
}

void PullBroadcastStream::consumerLeft() {
    if (!m_lazy || !m_autoClose || isClosed()) return;
    // The count is read under the check's mutex, which the check also holds when it finds a player
    // and ends: a last player that leaves then either is seen by that check or starts a new one.
    std::lock_guard<std::mutex> lock(m_autoCloseMutex);
    if (m_autoClosePending || consumerCount() > 0 || waitingPlayers() > 0) return;
    m_autoClosePending = true;
    // An earlier check has ended (it cleared the flag as its last step under this mutex).
    if (m_autoCloseThread.joinable()) m_autoCloseThread.join();
    startThread(m_autoCloseThread, "PullAutoClose", [this] { closeWhenIdle(); });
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
    logInfo("There is no clients, so close pullstream automatically %s/%s", m_app.c_str(), m_name.c_str());
    // Off the registry too, so that the next player starts a new pull instead of finding a closed stream.
    playRegistry().DelClientBroadcastStream(this, false);
    close();
}
