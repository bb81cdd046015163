#include "streams/PlayListEntry.h"

#include "common/IniFile.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/StartThread.h"
#include "media/Message.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/MessageInput.h"
#include "streams/PlayListBroadcastStream.h"
#include "streams/PlayServices.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

constexpr int64_t kSleepSliceMs = 20;
constexpr int64_t kPausePollMs = 50;
constexpr int64_t kSourcePollMs = 100;
// A file that plays nothing (unreadable, empty) is tried again after this, not at once.
constexpr int64_t kEmptyFilePauseMs = 1000;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct SplitPiece {
    std::string name;
    int64_t durationMs = 0;
};

// The pieces of the "Files" section: keys "1", "2", ... up to the first missing or empty one; each value
// is the piece's file name and, after ";" (which the INI reader takes as the comment), its duration.
std::vector<SplitPiece> readSplitList(const std::string& listFile) {
    std::vector<SplitPiece> pieces;
    IniFile list;
    if (list.load(listFile) != 0) return pieces;
    for (int key = 1;; ++key) {
        std::string value, comment;
        if (list.getValue("Files", std::to_string(key), value, comment) != 0 || value.empty()) break;
        pieces.push_back({value, comment.size() > 1 ? std::atoll(comment.c_str() + 1) : 0});
    }
    return pieces;
}

}  // namespace

PlayListEntry::PlayListEntry(const PlayListEntrySettings& settings, PlayListBroadcastStream& channel)
    : m_settings(settings), m_channel(channel) {}

PlayListEntry::~PlayListEntry() { stop(); }

void PlayListEntry::start() {
    m_paused = false;
    if (m_running.exchange(true)) return;
    if (m_thread.joinable()) m_thread.join();
    startThread(m_thread, "PlayListItemThread", [this] {
        try {
            playThread();
        } catch (const std::exception& error) {
            logWarn("play-list item %d: %s", m_settings.id, error.what());
        }
    });
}

void PlayListEntry::stop() {
    if (m_running.exchange(false)) {
        wake();
        if (m_thread.joinable()) m_thread.join();
        if (!isFile()) m_channel.removeLiveSource();
    }
    m_paused = false;
}

void PlayListEntry::pauseOrStop() {
    if (isFile()) {
        m_paused = true;
    } else {
        stop();
    }
}

void PlayListEntry::resumeOrStart() {
    if (isFile()) {
        m_paused = false;
        wake();
    } else {
        start();
    }
}

void PlayListEntry::wake() {
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
    }
    m_sleepWake.notify_all();
}

bool PlayListEntry::sleepFor(int64_t milliseconds) {
    const int64_t until = platform::nowMs() + milliseconds;
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    for (;;) {
        if (!m_running) return false;
        const int64_t left = until - platform::nowMs();
        if (left <= 0) return true;
        m_sleepWake.wait_for(lock, std::chrono::milliseconds(std::min(left, kSleepSliceMs)));
    }
}

void PlayListEntry::playThread() {
    if (isFile()) {
        playFileItem();
    } else {
        playLiveSource();
    }
}

void PlayListEntry::playLiveSource() {
    while (m_running) {
        if (ClientBroadcastStream* source = playRegistry().findStreamByPath(m_settings.value)) {
            if (!m_channel.setLiveSource(source)) {
                logWarn("play list %s: the live item %s leads back to the channel itself, it is skipped",
                        m_channel.getKey().c_str(), m_settings.value.c_str());
                m_refused = true;
            }
            return;  // from now on the source delivers to the channel itself
        }
        if (!sleepFor(kSourcePollMs)) return;
    }
}

void PlayListEntry::playFileItem() {
    const std::string& file = m_settings.value;
    if (!exists(file)) {
        logError("file %s doesn't exist!", file.c_str());
        return;
    }
    const std::string name = fileNameOf(file);
    const std::string splitFolder = file + ".split/";
    const std::string listFile = splitFolder + name + ".ini";
    if (exists(splitFolder + name + ".finish") && exists(listFile) && playSplit(listFile, file)) return;
    while (m_running) {
        const bool played = playFile(file);
        // Played again from its start: its timestamps go on from the last one sent.
        m_channel.continueTimeline();
        if (!played && !sleepFor(kEmptyFilePauseMs)) return;
    }
}

bool PlayListEntry::playSplit(const std::string& listFile, const std::string& file) {
    const std::vector<SplitPiece> pieces = readSplitList(listFile);
    int64_t total = 0;
    for (const SplitPiece& piece : pieces) total += piece.durationMs;
    if (total == 0) {
        logError("The total time is 0, it is not correct for splitting");
        return false;
    }
    // The piece that the item's duration points into comes first, then the rest in turn.
    const int64_t startMs = (int64_t(m_settings.duration) * 1000) % total;
    size_t first = 0;
    for (int64_t sum = 0; first < pieces.size(); ++first) {
        sum += pieces[first].durationMs;
        if (sum >= startMs) break;
    }
    std::vector<std::string> order;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const SplitPiece& piece = pieces[(first + i) % pieces.size()];
        std::optional<std::string> path = joinOutsideName(file + ".split", piece.name);
        if (!path) {
            logWarn("split piece %s of %s refused", piece.name.c_str(), file.c_str());
            continue;
        }
        order.push_back(*path);
    }
    if (order.empty()) return false;
    bool playedInTurn = false;
    for (size_t turn = 0; m_running; ++turn) {
        if (playFile(order[turn % order.size()])) playedInTurn = true;
        m_channel.continueTimeline();
        if (turn % order.size() != order.size() - 1) continue;
        if (!playedInTurn && !sleepFor(kEmptyFilePauseMs)) break;
        playedInTurn = false;
    }
    return true;
}

bool PlayListEntry::playFile(const std::string& path) {
    PlayItem item = filePlayItem(path, false);
    MessageInput input(&item, playServices().vodSources);
    int64_t tick0 = -1;       // when the pacing anchor's message went out
    int64_t timestamp0 = -1;  // and its timestamp
    int64_t shift = 0;        // after a pause the file's timestamps start again from about 0
    std::unique_ptr<RTMPMessage> held;  // read, waiting for its time (it survives a pause)
    int64_t heldFileTimestamp = 0;
    bool played = false;
    while (m_running) {
        if (m_paused) {
            tick0 = timestamp0 = -1;
            while (m_paused && m_running) sleepFor(kPausePollMs);
            shift = heldFileTimestamp;  // the file timestamp of the last message read
            if (held) held->getBody()->setTimestamp(static_cast<int32_t>(heldFileTimestamp - shift));
            continue;
        }
        if (!held) {
            held.reset(input.pullMessage());
            if (!held) break;
            if (held->getBody() == nullptr) {
                held.reset();
                continue;
            }
            heldFileTimestamp = held->getBody()->getTimestamp();
            held->getBody()->setTimestamp(static_cast<int32_t>(heldFileTimestamp - shift));
        }
        BaseMessage* body = held->getBody();
        if (tick0 >= 0) {
            const int64_t delay = (int64_t(body->getTimestamp()) - timestamp0) - (platform::nowMs() - tick0);
            if (delay > 0 && !sleepFor(delay)) break;
            if (m_paused) continue;  // paused meanwhile: it goes out after the pause
        } else {
            tick0 = platform::nowMs();
            timestamp0 = body->getTimestamp();
        }
        m_channel.pushMessage(body);
        held.reset();
        played = true;
    }
    return played;
}
