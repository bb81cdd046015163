#include "streams/ClientBroadcastStreamWithReplace.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "common/StartThread.h"
#include "media/Message.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "platform/Clock.h"
#include "streams/MessageInput.h"
#include "streams/PlayServices.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// A paced message waits in slices this long, so that a stop (or a test's clock) is seen soon.
constexpr int64_t kPacingSliceMs = 20;

std::string timeOfDay() {
    const std::tm now = platform::localNow();
    char text[16];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);
    return text;
}

bool windowContains(const ReplaceWindow& window, const std::string& now) {
    if (window.startTime < window.endTime) return window.startTime <= now && now < window.endTime;
    return window.startTime <= now || now < window.endTime;
}

bool windowOver(const ReplaceWindow& window, const std::string& now) {
    if (window.startTime < window.endTime) return now >= window.endTime || now < window.startTime;
    return now < window.startTime && now > window.endTime;
}

}  // namespace

ClientBroadcastStreamWithReplace::~ClientBroadcastStreamWithReplace() {
    logDebug("Delete ClientBroadcastStreamWithReplace %d", logIdentity(this));
    stopReplaceThread();
    logDebug("Exit Delete ClientBroadcastStreamWithReplace %d", logIdentity(this));
}

void ClientBroadcastStreamWithReplace::close() {
    const bool running = !m_closed;
    if (running) logDebug("Close ClientBroadcastStreamWithReplace %d", logIdentity(this));
    ClientBroadcastStreamWithPlayback::close();
    if (running) logDebug("Exit Close ClientBroadcastStreamWithReplace %d", logIdentity(this));
}

void ClientBroadcastStreamWithReplace::setReplaces(const std::vector<ReplaceWindow>& windows) {
    std::lock_guard<std::mutex> lock(m_replaceMutex);
    m_replaces = windows;
}

std::vector<ReplaceWindow> ClientBroadcastStreamWithReplace::getReplaces() {
    std::lock_guard<std::mutex> lock(m_replaceMutex);
    return m_replaces;
}

bool ClientBroadcastStreamWithReplace::isReplacing() {
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    return m_replacing;
}

void ClientBroadcastStreamWithReplace::setReplaceItems(const std::vector<ReplaceWindow>& windows) {
    stopReplaceThread();
    setReplaces(windows);
    if (!windows.empty()) startReplaceThread();
}

void ClientBroadcastStreamWithReplace::start() {
    ClientBroadcastStreamWithPlayback::start();
    if (!getReplaces().empty()) startReplaceThread();
}

void ClientBroadcastStreamWithReplace::startReplaceThread() {
    std::lock_guard<std::mutex> control(m_threadMutex);
    if (m_replaceThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_replaceRunning = true;
    }
    startThread(m_replaceThread, "ReplaceThread", [this] { replaceThread(); });
}

void ClientBroadcastStreamWithReplace::stopReplaceThread() {
    std::lock_guard<std::mutex> control(m_threadMutex);
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_replaceRunning = false;
    }
    m_sleepWake.notify_all();
    if (m_replaceThread.joinable()) m_replaceThread.join();
}

bool ClientBroadcastStreamWithReplace::replaceSleep(int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleepWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !m_replaceRunning; });
    return m_replaceRunning;
}

void ClientBroadcastStreamWithReplace::pushMessage(BaseMessage* message) {
    if (message == nullptr) return;
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    if (m_replacing) return;  // a window is active: the live input is neither sent nor written
    handOnLocked(message);
}

void ClientBroadcastStreamWithReplace::handOnLocked(BaseMessage* message) {
    const int32_t own = message->getTimestamp();
    if (!m_haveSourceBase) {
        m_sourceBase = own;
        m_haveSourceBase = true;
    }
    const uint32_t stamped = static_cast<uint32_t>(own) + static_cast<uint32_t>(m_timestampOffset) -
                             static_cast<uint32_t>(m_sourceBase);
    message->setTimestamp(static_cast<int32_t>(stamped));
    // The highest timestamp sent is where the next source goes on: audio and video interleave, so the
    // last one sent may be behind the other kind.
    const int32_t last = static_cast<int32_t>(m_lastSentTimestamp);
    if (ServerUtil::diffTimestamps(static_cast<int32_t>(stamped), last) > 0) m_lastSentTimestamp = static_cast<int32_t>(stamped);
    writePlayback(message);
}

void ClientBroadcastStreamWithReplace::switchSource(bool replacing) {
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    m_replacing = replacing;
    m_timestampOffset = m_lastSentTimestamp;
    m_haveSourceBase = false;
}

bool ClientBroadcastStreamWithReplace::findWindow(const std::string& now, ReplaceWindow* window) {
    std::lock_guard<std::mutex> lock(m_replaceMutex);
    auto found = std::find_if(m_replaces.begin(), m_replaces.end(),
                              [&](const ReplaceWindow& candidate) { return windowContains(candidate, now); });
    if (found == m_replaces.end()) return false;
    *window = *found;
    return true;
}

void ClientBroadcastStreamWithReplace::replaceThread() {
    bool replacing = false;
    try {
        if (!replaceSleep(m_timings.replaceFirstCheckMs)) return;
        std::string missingWindow;  // the window whose file was found missing, logged once
        do {
            ReplaceWindow window;
            if (!findWindow(timeOfDay(), &window)) {
                missingWindow.clear();
                continue;
            }
            const std::string windowId = window.startTime + "-" + window.endTime + " " + window.flv;
            if (::access(window.flv.c_str(), F_OK) != 0) {
                // The live input goes on; the file is looked for again a second later.
                if (missingWindow != windowId) {
                    logError("replacement %s of %s: file %s doesn't exist, the live input goes on meanwhile",
                             windowId.c_str(), getKey().c_str(), window.flv.c_str());
                    missingWindow = windowId;
                }
                if (!replaceSleep(m_timings.replaceMissingFileRetryMs)) break;
                continue;
            }
            missingWindow.clear();
            logInfo("start replace and flv is %s", window.flv.c_str());
            switchSource(true);
            replacing = true;
            for (;;) {
                bool pushedAny = false;
                const bool endedInWindow = pushFileOnce(window, &pushedAny);
                if (!replaceSleep(0)) break;
                // A file that ended inside the window plays again, with its timestamps going on; one that
                // gave nothing waits a moment so that an unreadable file does not spin.
                if (endedInWindow && !windowOver(window, timeOfDay())) {
                    switchSource(true);
                    if (!pushedAny && !replaceSleep(m_timings.replacePollMs)) break;
                    continue;
                }
                logInfo("end replace and flv is %s", window.flv.c_str());
                break;
            }
            switchSource(false);
            replacing = false;
        } while (replaceSleep(m_timings.replacePollMs));
    } catch (const std::exception& error) {
        logWarn("replacement thread of %s: %s", getKey().c_str(), error.what());
    }
    // Stopped within a window: the live input takes over again.
    if (replacing) switchSource(false);
}

bool ClientBroadcastStreamWithReplace::pushFileOnce(const ReplaceWindow& window, bool* pushedAny) {
    if (::access(window.flv.c_str(), F_OK) != 0) return false;  // gone meanwhile: the caller logs it
    logInfo("push flv file %s", window.flv.c_str());
    {
        std::lock_guard<std::mutex> lock(m_timelineMutex);
        m_haveSourceBase = false;
    }
    PlayItem item = filePlayItem(window.flv, false);
    MessageInput input(&item, playServices().vodSources);
    const int64_t fileStartTick = platform::nowMs();
    for (;;) {
        std::unique_ptr<RTMPMessage> message(input.pullMessage());
        if (!message) return true;
        BaseMessage* body = message->getBody();
        if (body == nullptr) continue;
        // Released at its own time, counted from the start of this pass over the file.
        for (;;) {
            const int64_t delay = int64_t(body->getTimestamp()) - (platform::nowMs() - fileStartTick);
            if (delay <= 0) break;
            if (!replaceSleep(std::min(delay, kPacingSliceMs))) return false;
        }
        if (std::strcmp(body->getClassName(), "NotifyMessage") != 0) {
            std::lock_guard<std::mutex> lock(m_timelineMutex);
            handOnLocked(body);
            *pushedAny = true;
        }
        if (windowOver(window, timeOfDay())) return false;
    }
}
