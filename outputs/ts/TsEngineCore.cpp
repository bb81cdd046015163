/*
 * Runs one stream's muxing on the stream task pool and fans each resulting chunk out to its
 * clients. queueInput appends to a bounded queue and schedules a step only when none is pending.
 * Each step pops up to kItemsPerStep items under the input lock and muxes each outside it. Every
 * chunk is then sent to the UDP targets, HTTP-TS players and HLS sinks, each list under its own
 * mutex. The atomic counts are updated under those locks, so the count getters read them without
 * locking. close marks the core closed, empties the queue, stops the task and clears the three
 * lists.
 */
#include "outputs/ts/TsEngineCore.h"

#include "common/Log.h"
#include "media/MessageTypes.h"
#include "netlib/IoSession.h"
#include "outputs/ts/TsClient.h"
#include "outputs/ts/TsPackets.h"
#include "outputs/ts/UdpTsTarget.h"
#include "streams/StreamTaskPool.h"

#include <algorithm>
#include <iterator>

TsEngineCore::TsEngineCore(std::string name, int64_t segmentMs, TsSegmentSinkMaker makeSegmentSink)
    : m_name(std::move(name)), m_muxing(m_name, segmentMs), m_makeSegmentSink(std::move(makeSegmentSink)) {}

TsEngineCore::~TsEngineCore() = default;

void TsEngineCore::queueInput(Input input) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    if (m_closed) return;
    // At kMaxQueuedInput (4096) items the front item is dropped for each new one; the warning is
    // logged once for the core's whole life, since the flag is never reset.
    if (m_input.size() >= kMaxQueuedInput) {
        // The mux steps cannot keep up: the oldest media goes rather than memory without bound.
        if (!m_inputOverflowLogged) logWarn("TsEngine %s: input queue full, media dropped", m_name.c_str());
        m_inputOverflowLogged = true;
        m_input.pop_front();
    }
    m_input.push_back(std::move(input));
    // m_muxBusy is checked and cleared under the same lock, so an item queued while a step runs is
    // either popped by that step or schedules a new task here, never neither.
    if (m_muxBusy) return;
    m_muxBusy = true;
    // The task captures a counted reference, so the core outlives the engine for as long as a step
    // is scheduled or running.
    m_muxTask = streamTaskPool().schedule([core = shared_from_this()] { return core->muxStep(); });
}

int64_t TsEngineCore::muxStep() {
    // After kItemsPerStep items the step returns 0 with m_muxBusy still true, leaving the queue to
    // this task; on an empty queue or after close it clears the flag and returns -1.
    for (int taken = 0; taken < kItemsPerStep; ++taken) {
        Input input;
        {
            std::lock_guard<std::mutex> lock(m_inputMutex);
            if (m_closed || m_input.empty()) {
                m_muxBusy = false;  // the next input schedules the task again
                return -1;
            }
            input = std::move(m_input.front());
            m_input.pop_front();
        }
        // Muxing happens outside m_inputMutex, so queueInput is not held up by a long mux.
        mux(input);
    }
    return 0;
}

void TsEngineCore::mux(const Input& input) {
    try {
        // Only audio updates the fallback AAC layout, using the values read when the item was
        // queued.
        if (input.type == MessageType::kAudio) m_muxing.setAudioFallback(input.aacSampleIndex, input.aacChannels);
        for (const TsChunk& chunk : m_muxing.push(input.type, input.timestampMs, input.payload.data(), input.payload.size())) {
            sendUdp(chunk);
            sendHttp(chunk);
            feedSegments(chunk);
        }
    } catch (const std::exception& error) {
        logError("TsEngine %s: Mux error: %s", m_name.c_str(), error.what());
    }
}

void TsEngineCore::sendUdp(const TsChunk& chunk) {
    std::lock_guard<std::mutex> lock(m_udpMutex);
    // With no targets the partial datagram is dropped, so a target added later never receives
    // stale packets.
    if (m_udp.empty()) {
        m_datagram.clear();
        return;
    }
    // Seven packets per datagram. For example, an empty buffer plus a chunk of 10 packets sends
    // one datagram of 7 to every target and keeps 3 for the next chunk.
    const size_t datagramBytes = kPacketsPerDatagram * tspackets::kPacketSize;
    const uint8_t* bytes = chunk.bytes->data();
    for (int at = 0; at < chunk.size; at += tspackets::kPacketSize) {
        m_datagram.insert(m_datagram.end(), bytes + at, bytes + at + tspackets::kPacketSize);
        if (m_datagram.size() < datagramBytes) continue;
        for (auto& target : m_udp) target.second->send(m_datagram.data(), m_datagram.size());
        m_datagram.clear();
    }
}

void TsEngineCore::sendHttp(const TsChunk& chunk) {
    std::lock_guard<std::mutex> lock(m_httpMutex);
    for (TsClient* client : m_http) {
        IoSession* session = client->session();
        if (session->isClosed()) continue;  // its handler detaches it
        const bool room = session->canWrite(chunk.size);
        // At a segment start, joined follows room and missedStarts resets or grows. Three starts
        // in a row without room (kMissedStartsBeforeCut) close the session.
        if (chunk.startsSegment) {
            client->joined = room;
            client->missedStarts = room ? 0 : client->missedStarts + 1;
            if (client->missedStarts >= kMissedStartsBeforeCut) {
                logWarn("TsEngine %s: HTTP-TS player %s reads nothing, disconnected", m_name.c_str(),
                        session->getRemoteIpForLog().c_str());
                session->close();
            }
        } else if (!room) {
            // Mid-segment, a player without room drops out for the rest of the segment rather than
            // receiving it with a hole.
            client->joined = false;  // it picks up again at the next segment start
        }
        if (!client->joined) continue;
        static const uint8_t kNoHead = 0;
        session->enqueueShared(&kNoHead, 0, chunk.bytes.get(), 0, chunk.size);
        client->touch();
    }
}

void TsEngineCore::feedSegments(const TsChunk& chunk) {
    // The atomic count is read without the lock; a sink added concurrently may miss this one
    // chunk.
    if (m_hlsCount == 0) return;
    try {
        std::lock_guard<std::mutex> lock(m_hlsMutex);
        for (auto sink = m_hls.begin(); sink != m_hls.end();) {
            sink->second->take(chunk);
            // A sink that takes no more is erased in the same pass that finds it, and the count is
            // refreshed after the loop.
            sink = sink->second->takesNoMore() ? m_hls.erase(sink) : std::next(sink);
        }
        m_hlsCount = static_cast<int>(m_hls.size());
    } catch (const std::exception& error) {
        logError("TsEngine %s: HLS segment error: %s", m_name.c_str(), error.what());
    }
}

void TsEngineCore::close() {
    // Set before any lock, so queueInput refuses new input and a running step stops at its next
    // check.
    m_closed = true;
    PacedTaskPool::TaskRef muxTask;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_input.clear();
        // The task reference is moved out under the lock and stopped outside it.
        muxTask = std::move(m_muxTask);
    }
    // Stopped, not cancelled: a step in progress finishes on its pool thread, holding this core.
    streamTaskPool().stop(muxTask);
    // The lists are cleared only after the stop; each clear takes the list's mutex, so it waits
    // for a send in progress.
    removeAllUdpClients();
    {
        std::lock_guard<std::mutex> lock(m_httpMutex);
        m_http.clear();
        m_httpCount = 0;
    }
    removeAllHlsClients();
}

void TsEngineCore::addUdpClient(const std::string& target) {
    std::lock_guard<std::mutex> lock(m_udpMutex);
    // A target already present is kept as is; one that fails to open adds nothing and leaves the
    // count unchanged.
    if (m_udp.count(target) != 0) return;
    std::unique_ptr<UdpTsTarget> udp = UdpTsTarget::open(target);
    if (!udp) return;
    m_udp.emplace(target, std::move(udp));
    m_udpCount = static_cast<int>(m_udp.size());
}

void TsEngineCore::addHlsClient(const std::string& streamPath) {
    if (!m_makeSegmentSink) {
        logInfo("TsEngine %s: no HLS writer here, %s gets no HLS", m_name.c_str(), streamPath.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(m_hlsMutex);
    // An existing path is not replaced, and a maker that returns null adds nothing.
    if (m_hls.count(streamPath) != 0) return;
    std::unique_ptr<ITsSegmentSink> sink = m_makeSegmentSink(streamPath);
    if (!sink) return;
    m_hls.emplace(streamPath, std::move(sink));
    m_hlsCount = static_cast<int>(m_hls.size());
}

void TsEngineCore::removeAllUdpClients() {
    std::lock_guard<std::mutex> lock(m_udpMutex);
    m_udp.clear();
    m_datagram.clear();
    m_udpCount = 0;
}

void TsEngineCore::removeAllHlsClients() {
    std::lock_guard<std::mutex> lock(m_hlsMutex);
    m_hls.clear();
    m_hlsCount = 0;
}

void TsEngineCore::addHttpClient(TsClient* client) {
    std::lock_guard<std::mutex> lock(m_httpMutex);
    // A client is listed at most once; removing an absent client is a no-op.
    if (std::find(m_http.begin(), m_http.end(), client) != m_http.end()) return;
    m_http.push_back(client);
    m_httpCount = static_cast<int>(m_http.size());
}

void TsEngineCore::removeHttpClient(TsClient* client) {
    std::lock_guard<std::mutex> lock(m_httpMutex);
    m_http.erase(std::remove(m_http.begin(), m_http.end(), client), m_http.end());
    m_httpCount = static_cast<int>(m_http.size());
}
