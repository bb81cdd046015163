// The time-shift side of the play engine: the hour-timeline metadata of a channel with time-shift
// files, its pause, and the reader that plays the hour's file after a seek back (a task on the pacing
// pool whose steps run on the disk threads, like a file's sender).
#include "streams/PlayEngine.h"

#include "common/ClosedOnDisk.h"
#include "common/Log.h"
#include "common/PacedTaskPool.h"
#include "media/AmfOutput.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "platform/TestPeriods.h"
#include "streams/TimeShiftFiles.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <vector>

namespace {

// The first burst after a seek sends this much media at once, later ones one second each.
constexpr int kFirstBurstSeconds = 6;
constexpr int64_t kSecondPollMs = 100;

int secondOfHour() {
    const std::tm now = platform::localNow();
    return now.tm_min * 60 + now.tm_sec;
}

}  // namespace

// The reader's open file, where it starts and where it is in the clock's seconds.
struct PlayEngine::TimeShiftRead {
    std::string path;  // the hour's data file
    int startSecond = 0;
    std::shared_ptr<ClientFiles> client;  // whose files the open data file counts with
    ClientFileCharge charge;              // before data: given back once the file has closed
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> data{nullptr, &std::fclose};
    int lastSecond = -1;
    bool firstBurst = true;
    bool waitForKeyFrame = true;  // nothing before the first key frame
};

int64_t PlayEngine::liveEdgeMs() {
    static const int64_t edge = platform::periodMs("ZELK_TEST_TIMESHIFT_LIVE_EDGE_MS", kLiveEdgeMs);
    return edge;
}

void PlayEngine::sendTimeShiftMetaData() {
    auto* body = new IoBuffer();
    Output output(body);
    output.WriteString("onMetaData");
    PropertyMap properties;
    properties["canSeekToEnd"].reset(new BooleanObject(true));
    properties["duration"].reset(new IntegerObject(3600));
    output.WriteMap(properties);
    RTMPMessage envelope;
    envelope.setBody(new NotifyMessage(body));
    delete body;
    sendMessage(&envelope);
    m_timelineOffset = timeshift::positionInLocalHour();
}

bool PlayEngine::startsInTimeShift(int milliseconds) {
    return milliseconds > 0 && milliseconds < timeshift::positionInLocalHour() - liveEdgeMs();
}

void PlayEngine::startTimeShiftAt(int milliseconds) {
    SenderJob job;
    job.timeShift = true;
    job.timeShiftSecond = milliseconds / 1000;
    startSender(job);
}

void PlayEngine::pauseLive() {
    bool timeShift = false;
    {
        std::lock_guard<std::mutex> lock(m_playedMutex);
        timeShift = m_playedFrom != PlayedFrom::kNone && m_playedTimeShift;
    }
    // A live stream without time-shift files goes on; nothing is sent.
    if (!timeShift) return;
    leaveStream();
    stopSender();
    sendStreamEOF();
    m_paused = true;
}

std::string PlayEngine::timeShiftFile() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(m_playedMutex);
        folder = m_playedFolder;
    }
    return timeshift::dataFileIn(timeshift::hourFolder(folder, platform::localNow()));
}

PacedTaskPool::Step PlayEngine::timeShiftReader(uint64_t run, const SenderJob& job, const std::string& file) {
    auto opened = std::make_unique<TimeShiftRead>();
    opened->path = file;
    opened->startSecond = job.timeShiftSecond;
    opened->client = clientFiles();
    // Let go by the step, which a stop from the client's thread may drop there: closed on the disk threads.
    std::shared_ptr<TimeShiftRead> read = closedOnDisk(file, std::move(opened));
    return [this, hold = Hold(*this), run, read]() -> int64_t {
        try {
            return timeShiftStep(run, *read);
        } catch (const std::exception& error) {
            logWarn("PullAndPush of the time-shift file: %s", error.what());
        }
        return endSenderStep(run);
    };
}

int64_t PlayEngine::timeShiftStep(uint64_t run, TimeShiftRead& read) {
    if (!read.data && !openTimeShift(read)) return endSenderStep(run);
    {
        std::lock_guard<std::mutex> lock(m_senderMutex);
        if (m_senderRun != run) return -1;
    }
    // A burst whenever the clock's second changes: the clock may be replaced, so it is looked at rather
    // than slept on.
    const int second = secondOfHour();
    if (second == read.lastSecond) return kSecondPollMs;
    read.lastSecond = second;
    if (!sendTimeShiftBurst(run, read) || std::feof(read.data.get())) {
        logDebug("exit pull and push thread");
        return endSenderStep(run);
    }
    read.firstBurst = false;
    return kSecondPollMs;
}

bool PlayEngine::openTimeShift(TimeShiftRead& read) {
    const std::string& path = read.path;
    if (::access(path.c_str(), F_OK) != 0) return false;
    logDebug("open playback file for sending %s", path.c_str());
    read.data.reset(std::fopen(path.c_str(), "rbe"));
    if (!read.data) {
        logError("exit pull and push thread because of f point is null");
        return false;
    }
    read.charge.chargeOwn(read.client);
    uint32_t offset = 0;
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> index(std::fopen(timeshift::indexFileOf(path).c_str(), "rbe"),
                                                             &std::fclose);
        if (!index) {
            logError("exit pull and push thread because of fIndex point is null");
            return false;
        }
        switch (timeshift::findKeyFrameAfter(index.get(), static_cast<uint32_t>(read.startSecond * 1000), &offset)) {
        case timeshift::IndexSearch::kNoOffset:
            logDebug("exit pull and push thread because of read file error 1");
            return false;
        case timeshift::IndexSearch::kNoTime:
            logDebug("exit pull and push thread because of read file error 2");
            return false;
        case timeshift::IndexSearch::kFound:
            break;
        }
    }
    if (std::fseek(read.data.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        logDebug("fseek error 2");
        return false;
    }
    return true;
}

bool PlayEngine::sendTimeShiftBurst(uint64_t run, TimeShiftRead& shift) {
    std::FILE* data = shift.data.get();
    const bool firstBurst = shift.firstBurst;
    int64_t base = -1;
    std::vector<uint8_t> payload;
    while (!std::feof(data)) {
        const long at = std::ftell(data);
        MediaRecordHeader header;
        int fields[3] = {0, 0, 0};
        if (!timeshift::readRecordHeader(data, &header, fields)) {
            // Caught up with the writer, or the hour's file is complete: the player gets nothing more
            // until it seeks again.
            logDebug("exit pull and push thread because of read file error 3, n1=%d, n2=%d, n3=%d", fields[0], fields[1],
                     fields[2]);
            return false;
        }
        if (base < 0) base = header.time / 1000;
        if (header.time >= (base + (firstBurst ? kFirstBurstSeconds : 1)) * 1000) {
            // Not consumed: the next second's burst starts with it.
            if (std::fseek(data, at, SEEK_SET) != 0) {
                logDebug(firstBurst ? "fseek error 1" : "fseek error 2");
                return false;
            }
            return true;
        }
        const timeshift::PayloadRead read = timeshift::readRecordPayload(data, header, &payload);
        if (read == timeshift::PayloadRead::kTooLong) {
            logDebug("exit pull and push thread because of a record of %u bytes, longer than the file holds",
                     header.length);
            return false;
        }
        if (read == timeshift::PayloadRead::kShort) {
            logDebug("exit pull and push thread because of read file data error");
            return true;
        }
        BaseMessage* body = nullptr;
        const int length = static_cast<int>(payload.size());
        if (header.kind == timeshift::kVideo) {
            body = new VideoMessage(payload.data(), length);
        } else if (header.kind == timeshift::kAudio) {
            body = new AudioMessage(payload.data(), length);
        } else {
            return true;
        }
        body->setTimestamp(static_cast<int32_t>(header.time));
        RTMPMessage envelope;
        envelope.setBody(body);
        if (header.kind == timeshift::kVideo && shift.waitForKeyFrame) {
            if (static_cast<VideoMessage*>(body)->getFrameType() != 1) continue;
            shift.waitForKeyFrame = false;
        } else if (shift.waitForKeyFrame) {
            continue;  // nothing before the first key frame
        }
        // Straight to the client: the file's times are the hour timeline. Not once the run was stopped.
        std::lock_guard<std::mutex> lock(m_senderMutex);
        if (m_senderRun != run) return false;
        pushToOutput(&envelope);
    }
    return true;
}
