#include "streams/PlayListEntry.h"

#include "common/IniFile.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "media/Message.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PlayListBroadcastStream.h"
#include "streams/PlayServices.h"
#include "streams/StreamTaskPool.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

constexpr int64_t kSourcePollMs = 100;
// A turn over the item's files that plays nothing (unreadable, empty files) is tried again after this, not
// at once.
constexpr int64_t kEmptyFilePauseMs = 1000;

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

// The pieces of the split copy in turn from the piece the item's duration points into; none when the
// list gives no usable piece.
std::vector<std::string> splitOrder(const PlayListEntrySettings& item, const std::string& listFile,
                                    const std::string& file) {
    const std::vector<SplitPiece> pieces = readSplitList(listFile);
    int64_t total = 0;
    for (const SplitPiece& piece : pieces) total += piece.durationMs;
    if (total == 0) {
        logError("The total time is 0, it is not correct for splitting");
        return {};
    }
    // The piece that the item's duration points into comes first, then the rest in turn.
    const int64_t startMs = (int64_t(item.duration) * 1000) % total;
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
    return order;
}

// The files the item plays: the pieces of its split copy when there is one, else the file itself; none
// (logged) when the file does not exist.
std::vector<std::string> listFiles(const PlayListEntrySettings& item) {
    const std::string& file = item.value;
    if (!pathExists(file)) {
        logError("file %s doesn't exist!", file.c_str());
        return {};
    }
    const std::string name = fileNameOf(file);
    const std::string splitFolder = file + ".split/";
    const std::string listFile = splitFolder + name + ".ini";
    if (pathExists(splitFolder + name + ".finish") && pathExists(listFile)) {
        std::vector<std::string> pieces = splitOrder(item, listFile, file);
        if (!pieces.empty()) return pieces;
    }
    return {file};
}

}  // namespace

PlayListEntry::PlayListEntry(const PlayListEntrySettings& settings, PlayListBroadcastStream& channel)
    : m_settings(settings), m_channel(channel) {}

PlayListEntry::~PlayListEntry() { stop(); }

void PlayListEntry::start() {
    const bool wasPaused = m_paused.exchange(false);
    if (m_running.exchange(true)) {
        if (wasPaused) resumePlayer();
        return;
    }
    if (isFile()) {
        m_run = std::make_shared<Run>(m_settings);
        schedulePlayer(m_run);
        return;
    }
    // After the task of an earlier run, which may have a step under way.
    m_task = streamTaskPool().scheduleAfter(m_task, [this] {
        try {
            return liveSourceStep();
        } catch (const std::exception& error) {
            logWarn("play-list item %d: %s", m_settings.id, error.what());
            return int64_t{-1};
        }
    });
}

void PlayListEntry::schedulePlayer(const std::shared_ptr<Run>& run) {
    // After the task of an earlier run or of the same run before a pause, which may have a step under way;
    // the step keeps its run and the channel (a counted hold) for as long as it may still use them.
    m_task = streamTaskPool().scheduleAfterOnDisk(
        m_task, diskStepName(run->settings.value),
        [run, &channel = m_channel, hold = m_channel.holdForItemPlayer()] {
            try {
                return fileStep(*run, channel);
            } catch (const std::exception& error) {
                logWarn("play-list item %d: %s", run->settings.id, error.what());
                return int64_t{-1};
            }
        });
}

void PlayListEntry::stop() {
    if (m_running.exchange(false)) {
        if (isFile()) {
            // Not waited for: the caller may be the channel's scheduler, a stream task, and a step under
            // way may wait for the disk. It finds its run stopped, and its file goes with the task.
            m_run->stopped = true;
            streamTaskPool().stop(m_task);
            m_run.reset();
        } else {
            streamTaskPool().cancel(m_task);  // a short step that touches no file
            m_channel.removeLiveSource();
        }
    }
    m_paused = false;
}

void PlayListEntry::pauseOrStop() {
    if (isFile()) {
        m_paused = true;
        if (m_run) m_run->paused = true;
    } else {
        stop();
    }
}

void PlayListEntry::resumeOrStart() {
    if (!isFile()) {
        start();
    } else if (m_paused.exchange(false) && m_running) {
        resumePlayer();
    }
}

void PlayListEntry::resumePlayer() {
    // Stopped, not cancelled: the caller need not wait for a step under way, which the new task follows.
    streamTaskPool().stop(m_task);
    m_run->paused = false;
    schedulePlayer(m_run);
}

int64_t PlayListEntry::liveSourceStep() {
    std::shared_ptr<ClientBroadcastStream> source = playRegistry().holdStreamByPath(m_settings.value);
    if (source == nullptr) return kSourcePollMs;
    switch (m_channel.setLiveSource(std::move(source))) {
    case PlayListBroadcastStream::LiveLink::kJoined:
        return -1;  // from now on the source delivers to the channel itself
    case PlayListBroadcastStream::LiveLink::kLeadsBack:
        logWarn("play list %s: the live item %s leads back to the channel itself, it is skipped",
                m_channel.getKey().c_str(), m_settings.value.c_str());
        m_refused = true;
        return -1;
    case PlayListBroadcastStream::LiveLink::kSourceClosed:
        break;
    }
    return kSourcePollMs;  // it closed as the channel joined it: looked for again
}

int64_t PlayListEntry::fileStep(Run& run, PlayListBroadcastStream& channel) {
    if (run.stopped) return -1;
    if (!run.begun) {
        run.begun = true;
        run.files = listFiles(run.settings);
    }
    if (run.files.empty()) return -1;
    if (run.paused) {
        // The file stays where it is; resumePlayer starts a task that goes on from here.
        run.reader.dropAnchor();
        run.pauseSeen = true;
        return -1;
    }
    if (run.pauseSeen) {
        // The file's timestamps start again from about 0, at the message read last.
        run.pauseSeen = false;
        const BaseMessage* held = run.reader.held();
        run.shift = held != nullptr ? held->getTimestamp() : run.lastFileTimestamp;
    }
    if (!run.reader.isOpen()) {
        run.reader.open(run.files[run.turn % run.files.size()]);
        run.playedFile = false;
        run.shift = 0;
        run.lastFileTimestamp = 0;
    }
    const int64_t next = run.reader.play([&run, &channel](BaseMessage& message) {
        // The first message of the file, or the first after a pause, sets the pace of the rest.
        if (!run.reader.anchored()) run.reader.anchor(message.getTimestamp());
        run.lastFileTimestamp = message.getTimestamp();
        message.setTimestamp(static_cast<int32_t>(run.lastFileTimestamp - run.shift));
        channel.pushMessage(&message);
        run.playedFile = true;
        return !run.stopped && !run.paused;
    });
    if (next != PacedFileReader::kEnded) return next;
    run.reader.close();
    // Played again from its start, or the next piece: its timestamps go on from the last one sent.
    channel.continueTimeline();
    run.playedInTurn = run.playedInTurn || run.playedFile;
    if (++run.turn % run.files.size() != 0) return 0;
    const bool playedAny = run.playedInTurn;
    run.playedInTurn = false;
    return playedAny ? 0 : kEmptyFilePauseMs;
}
