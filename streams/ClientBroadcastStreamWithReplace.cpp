/*
 * Switches a live stream between its publisher and a scheduled FLV file by local time of day,
 * keeping one continuous timeline. A look task polls findWindow; when a window holds the time, it
 * hands m_run to a player task on the disk threads through m_windowPlaying and waits until
 * letLookGoOn hands it back. The player checks the file, flips the source with switchSource and
 * replays the file through handOnLocked until the window is over. The publisher's pushMessage uses
 * the same handOnLocked under m_timelineMutex, unless m_replacing is set.
 */
#include "streams/ClientBroadcastStreamWithReplace.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "media/Message.h"
#include "platform/Clock.h"
#include "streams/StreamTaskPool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// Fields are zero-padded to two digits, so comparing the texts orders them as times: "09:05:00" <
// "23:00:00".
std::string timeOfDay() {
    const std::tm now = platform::localNow();
    char text[16];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);
    return text;
}

// An ordinary window is the span [start, end). A wrapping one holds the time on either side of
// midnight: with start "22:00:00" and end "02:00:00", both "23:30:00" and "01:00:00" match, while
// "12:00:00" does not.
bool windowContains(const ReplaceWindow& window, const std::string& now) {
    if (window.startTime < window.endTime) return window.startTime <= now && now < window.endTime;
    return window.startTime <= now || now < window.endTime;
}

// For an ordinary window, the window is over outside [start, end). For a wrapping window, it is
// over only in the stretch strictly between end and start.
bool windowOver(const ReplaceWindow& window, const std::string& now) {
    if (window.startTime < window.endTime) return now >= window.endTime || now < window.startTime;
    return now < window.startTime && now > window.endTime;
}

}  // namespace

// Cancels the look and the player, so no step of theirs runs on a stream being destroyed.
ClientBroadcastStreamWithReplace::~ClientBroadcastStreamWithReplace() {
    logDebug("Delete ClientBroadcastStreamWithReplace %d", logIdentity(this));
    stopReplaceTask();
    logDebug("Exit Delete ClientBroadcastStreamWithReplace %d", logIdentity(this));
}

// `running` only keeps the two log lines to the first close. m_replaceClosed is set under the lock
// that startReplaceTask and lookStep check, so no look or player is scheduled after this point.
void ClientBroadcastStreamWithReplace::close() {
    const bool running = !m_closed;
    if (running) logDebug("Close ClientBroadcastStreamWithReplace %d", logIdentity(this));
    PacedTaskPool::TaskRef look;
    PacedTaskPool::TaskRef window;
    {
        std::lock_guard<std::mutex> lock(m_replaceTasksMutex);
        m_replaceClosed = true;
        look = m_lookTask;
        window = m_windowTask;
    }
    // Stopped, not cancelled: the closer may be an event loop, and a player's step may wait for the disk.
    streamTaskPool().stop(look);
    streamTaskPool().stop(window);
    ClientBroadcastStreamWithPlayback::close();
    if (running) logDebug("Exit Close ClientBroadcastStreamWithReplace %d", logIdentity(this));
}

// The list is copied in under its lock. getReplaces likewise hands out a copy.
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

// Stopping first ends a window in progress and lets the live input pass again. The tasks start
// anew only when the new list has windows.
void ClientBroadcastStreamWithReplace::setReplaceItems(const std::vector<ReplaceWindow>& windows) {
    stopReplaceTask();
    setReplaces(windows);
    if (!windows.empty()) startReplaceTask();
}

// A failed base start never starts the replacement task.
bool ClientBroadcastStreamWithReplace::start() {
    if (!ClientBroadcastStreamWithPlayback::start()) return false;
    if (!getReplaces().empty()) startReplaceTask();
    return true;
}

// The lock order is m_controlMutex, then m_replaceTasksMutex, the same as in stopReplaceTask. The
// run is reset here because no look exists yet, so no step can be using m_run. The token captured
// with the step holds the stream while the step runs.
void ClientBroadcastStreamWithReplace::startReplaceTask() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    std::lock_guard<std::mutex> lock(m_replaceTasksMutex);
    if (m_lookTask || m_replaceClosed) return;
    m_run = ReplaceRun();
    m_windowPlaying = false;
    m_lookTask = streamTaskPool().schedule([this, hold = m_holds.token()] { return lookStep(); },
                                           m_timings.replaceFirstCheckMs);
}

// Moving the reference out makes a second stop find no look and return early.
void ClientBroadcastStreamWithReplace::stopReplaceTask() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    PacedTaskPool::TaskRef look;
    {
        std::lock_guard<std::mutex> lock(m_replaceTasksMutex);
        look = std::move(m_lookTask);
    }
    if (!look) return;
    // The look first: once it has ended no player starts, and the last one it started is listed.
    streamTaskPool().cancel(look);
    PacedTaskPool::TaskRef window;
    {
        std::lock_guard<std::mutex> lock(m_replaceTasksMutex);
        window = std::move(m_windowTask);
    }
    streamTaskPool().cancel(window);
    // Stopped within a window: the live input takes over again.
    if (m_run.replacing) switchSource(false);
    // Both tasks are cancelled at this point, so m_run can be reset without racing a step.
    m_run = ReplaceRun();
    m_windowPlaying = false;
}

void ClientBroadcastStreamWithReplace::pushMessage(BaseMessage* message) {
    if (message == nullptr) return;
    // Holding m_timelineMutex keeps a source switch from falling between the check of m_replacing
    // and the hand-on.
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    if (m_replacing) return;  // a window is active: the live input is neither sent nor written
    handOnLocked(message);
}

void ClientBroadcastStreamWithReplace::handOnLocked(BaseMessage* message) {
    const int32_t own = message->getTimestamp();
    // The first message after a switch fixes the source base. Each later message goes out at its
    // own timestamp minus that base plus the offset.
    if (!m_haveSourceBase) {
        m_sourceBase = own;
        m_haveSourceBase = true;
    }
    // Unsigned arithmetic wraps instead of overflowing. Example: last sent 5000, file's first
    // message at 0, so it goes out at 5000; the file's message at 40 goes out at 5040.
    const uint32_t stamped = static_cast<uint32_t>(own) + static_cast<uint32_t>(m_timestampOffset) -
                             static_cast<uint32_t>(m_sourceBase);
    message->setTimestamp(static_cast<int32_t>(stamped));
    // The highest timestamp sent is where the next source goes on: audio and video interleave, so the
    // last one sent may be behind the other kind.
    const int32_t last = static_cast<int32_t>(m_lastSentTimestamp);
    // Only a timestamp ahead of the last one sent raises it.
    if (ServerUtil::diffTimestamps(static_cast<int32_t>(stamped), last) > 0) m_lastSentTimestamp = static_cast<int32_t>(stamped);
    writePlayback(message);
}

void ClientBroadcastStreamWithReplace::switchSource(bool replacing) {
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    m_replacing = replacing;
    // Both sources take this path, so the live input that returns after a window also starts at
    // the last timestamp sent.
    m_timestampOffset = m_lastSentTimestamp;
    m_haveSourceBase = false;
}

bool ClientBroadcastStreamWithReplace::findWindow(const std::string& now, ReplaceWindow* window) {
    std::lock_guard<std::mutex> lock(m_replaceMutex);
    // List order decides between overlapping windows. The match is copied out so the caller holds
    // no lock.
    auto found = std::find_if(m_replaces.begin(), m_replaces.end(),
                              [&](const ReplaceWindow& candidate) { return windowContains(candidate, now); });
    if (found == m_replaces.end()) return false;
    *window = *found;
    return true;
}

int64_t ClientBroadcastStreamWithReplace::lookStep() {
    // The acquire pairs with the release in letLookGoOn, so the look sees the player's last writes
    // to m_run. While a player runs, the look only polls.
    if (m_windowPlaying.load(std::memory_order_acquire)) return m_timings.replacePollMs;
    // After a player failed, -1 ends the look; only a stop and start of the tasks resets m_run.
    if (m_run.failed) return -1;
    // The pause that beginWindow sets for a missing file is taken once. The next step looks for
    // the window again.
    if (m_run.pauseMs > 0) {
        const int64_t pause = m_run.pauseMs;
        m_run.pauseMs = 0;
        return pause;
    }
    ReplaceWindow window;
    if (!findWindow(timeOfDay(), &window)) {
        // With no window holding the time, a window whose file is missing later gets logged again.
        m_run.missingWindow.clear();
        return m_timings.replacePollMs;
    }
    std::lock_guard<std::mutex> lock(m_replaceTasksMutex);
    // This check is under the same lock that close sets m_replaceClosed with, so no player is
    // scheduled after close.
    if (m_replaceClosed) return -1;
    m_run.window = window;
    m_run.begun = false;
    // The release publishes the m_run writes above to the player's steps before it is scheduled.
    m_windowPlaying.store(true, std::memory_order_release);
    // After the player of the window before, whose last step may not have ended yet.
    m_windowTask = streamTaskPool().scheduleAfterOnDisk(m_windowTask, diskStepName(window.flv),
                                                        [this, hold = m_holds.token()] { return windowStep(); });
    return m_timings.replacePollMs;
}

int64_t ClientBroadcastStreamWithReplace::windowStep() {
    try {
        // `begun` is set before the check, so later steps go straight to playWindow.
        if (!m_run.begun) {
            m_run.begun = true;
            if (!beginWindow()) return letLookGoOn();
        }
        return playWindow();
    } catch (const std::exception& error) {
        logWarn("replacement thread of %s: %s", getKey().c_str(), error.what());
        // On an exception the live input is restored, and `failed` makes the next look step end
        // the look.
        if (m_run.replacing) switchSource(false);
        m_run = ReplaceRun();
        m_run.failed = true;
        return letLookGoOn();
    }
}

int64_t ClientBroadcastStreamWithReplace::letLookGoOn() {
    m_windowPlaying.store(false, std::memory_order_release);
    return -1;
}

bool ClientBroadcastStreamWithReplace::beginWindow() {
    const ReplaceWindow& window = m_run.window;
    const std::string windowId = window.startTime + "-" + window.endTime + " " + window.flv;
    // A missing file returns false, and the player's task ends through letLookGoOn. The look then
    // pauses for replaceMissingFileRetryMs and starts a new player for the same window.
    if (::access(window.flv.c_str(), F_OK) != 0) {
        // The live input goes on; the file is looked for again a second later.
        if (m_run.missingWindow != windowId) {
            logError("replacement %s of %s: file %s doesn't exist, the live input goes on meanwhile",
                     windowId.c_str(), getKey().c_str(), window.flv.c_str());
            m_run.missingWindow = windowId;
        }
        m_run.pauseMs = m_timings.replaceMissingFileRetryMs;
        return false;
    }
    m_run.missingWindow.clear();
    logInfo("start replace and flv is %s", window.flv.c_str());
    // From this switch on, pushMessage drops the publisher's messages.
    switchSource(true);
    m_run.replacing = true;
    m_run.openPending = true;
    return true;
}

int64_t ClientBroadcastStreamWithReplace::playWindow() {
    ReplaceRun& run = m_run;
    if (run.openPending) {
        run.openPending = false;
        if (!openWindowFile()) return endWindow();  // gone meanwhile
    }
    bool over = false;
    // play calls the callback for each message that is due. Returning false stops it once the
    // window is over. Notify messages are not handed on, but the window is still checked after
    // them.
    const int64_t next = run.reader.play([&](BaseMessage& message) {
        if (message.kind() != MessageKind::kNotify) {
            std::lock_guard<std::mutex> lock(m_timelineMutex);
            handOnLocked(&message);
            run.pushedAny = true;
        }
        over = windowOver(run.window, timeOfDay());
        return !over;
    });
    if (over) return endWindow();
    // Any value other than kEnded is the wait until the file's next message falls due.
    if (next != PacedFileReader::kEnded) return next;
    // A file that ended inside the window plays again, with its timestamps going on; one that gave
    // nothing waits a moment so that an unreadable file does not spin.
    if (windowOver(run.window, timeOfDay())) return endWindow();
    // Switching again rebases the next pass on the last timestamp sent. m_replacing stays true, so
    // the live input is still dropped.
    switchSource(true);
    run.openPending = true;
    // The next pass is a step of its own, so that a file that plays in no time (a clock that stands
    // still) never holds the step for ever.
    return run.pushedAny ? 0 : m_timings.replacePollMs;
}

bool ClientBroadcastStreamWithReplace::openWindowFile() {
    ReplaceRun& run = m_run;
    // Each pass closes the previous reader and starts from the file's beginning.
    run.reader.close();
    run.pushedAny = false;
    if (::access(run.window.flv.c_str(), F_OK) != 0) return false;
    logInfo("push flv file %s", run.window.flv.c_str());
    {
        std::lock_guard<std::mutex> lock(m_timelineMutex);
        m_haveSourceBase = false;
    }
    run.reader.open(run.window.flv);
    // Anchoring at 0 makes each message due its timestamp after this open.
    run.reader.anchor(0);
    return true;
}

int64_t ClientBroadcastStreamWithReplace::endWindow() {
    logInfo("end replace and flv is %s", m_run.window.flv.c_str());
    switchSource(false);
    // The reset leaves the next window to start from a clean run. letLookGoOn is the last use of
    // m_run before the look takes it back.
    m_run = ReplaceRun();
    return letLookGoOn();
}
