#include "streams/ClientBroadcastStreamWithPlayback.h"

#include "common/File64.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/FrameQueue.h"
#include "streams/StreamServices.h"
#include "streams/StreamTaskPool.h"
#include "streams/TimeShiftFiles.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The file name of a record's path, after its last '/' and before its last '.'.
std::string recordName(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

ClientBroadcastStreamWithPlayback::ClientBroadcastStreamWithPlayback() = default;

ClientBroadcastStreamWithPlayback::~ClientBroadcastStreamWithPlayback() {
    logDebug("Delete ClientBroadcastStreamWithPlayback %d", logIdentity(this));
    close();
    m_holds.waitUntilReleased();  // the writer's jobs use the members of this class
    logDebug("Exit Delete ClientBroadcastStreamWithPlayback %d", logIdentity(this));
}

bool ClientBroadcastStreamWithPlayback::start() {
    if (!ClientBroadcastStream::start()) return false;
    if (!playback()) return true;
    {
        std::lock_guard<std::mutex> lock(m_writerMutex);
        if (!m_writer) {
            m_writer = std::make_unique<DiskWriterPool::Writer>(
                DiskWriterPool::shared(), DiskWriterPool::Files::kTimeShift, getDataFolder(), m_maxQueuedBytes);
            m_videoSeen = false;
        }
    }
    std::lock_guard<std::mutex> lock(m_timeShiftMutex);
    m_timeShiftStop = false;
    if (!m_timeShiftTask) {
        m_timeShiftStarted = false;
        m_earlierRecordsAsked = false;
        m_earlierRecordsRecovered = false;
        // On the disk threads: the pass edits the record index, starts and stops recordings and removes
        // old files, all of them under the data folder that names it.
        m_timeShiftTask =
            streamTaskPool().scheduleOnDisk(diskFolder(), [this, hold = m_holds.token()] { return timeShiftStep(); });
        addRecordingTask(m_timeShiftTask);
    }
    return true;
}

void ClientBroadcastStreamWithPlayback::close() {
    std::lock_guard<std::mutex> once(m_closeMutex);
    const bool running = !m_closed;
    if (running) logDebug("Close ClientBroadcastStreamWithPlayback %d", logIdentity(this));
    // The time-shift pass starts and stops recordings: it is one of the stream's tasks, which the base's
    // close stops, stopping the recording after its step in progress.
    {
        std::lock_guard<std::mutex> lock(m_timeShiftMutex);
        m_timeShiftStop = true;
        m_timeShiftTask = nullptr;
    }
    ClientBroadcastStream::close();
    // The writer writes what was queued before the close, then closes the files, on the disk writers;
    // the stream is held until then. It takes nothing more.
    std::unique_ptr<DiskWriterPool::Writer> writer;
    {
        std::lock_guard<std::mutex> lock(m_writerMutex);
        writer = std::move(m_writer);
    }
    auto finish = [this] {
        // An hour that waits for room ends with what it lost said.
        if (m_roomWait.begun()) m_roomDrops.end(getDataFolder(), true);
        closeFiles("close file %s : %s");
        m_playbackPath.clear();
    };
    if (writer && !writer->submit([finish, hold = m_holds.token()] { finish(); })) finish();
    if (running) logDebug("Exit Close ClientBroadcastStreamWithPlayback %d", logIdentity(this));
}

void ClientBroadcastStreamWithPlayback::writePlayback(BaseMessage* message) {
    ClientBroadcastStream::pushMessage(message);
    if (message == nullptr || m_closed || !playback()) return;
    const bool video = message->kind() == MessageKind::kVideo;
    if (!video && message->kind() != MessageKind::kAudio) return;
    IoBuffer* payload = static_cast<PayloadMessage*>(message)->getData();
    if (payload == nullptr) return;
    QueuedRecord record;
    record.wallMs = platform::wallNowMs();
    record.timestamp = message->getTimestamp();
    record.kind = video ? timeshift::kVideo : timeshift::kAudio;
    record.keyFrame = video && static_cast<VideoMessage*>(message)->getFrameType() == 1;
    record.payload.assign(payload->array(), payload->array() + payload->limit());
    const int64_t size = static_cast<int64_t>(record.payload.size());
    using Item = DiskWriterPool::Writer::Item;
    const bool configuration = QueuedFrame::isConfiguration(video, payload->array(), static_cast<size_t>(size));
    std::lock_guard<std::mutex> lock(m_writerMutex);
    if (!m_writer) return;
    m_videoSeen = m_videoSeen || video;
    Item item = !m_videoSeen || record.keyFrame ? Item::kKeyFrame : Item::kOther;
    if (configuration) item = Item::kKept;
    (void)m_writer->submit([this, record = std::move(record), item] { writeQueued(record, item); }, size, item);
}

void ClientBroadcastStreamWithPlayback::writeQueued(const QueuedRecord& record, DiskWriterPool::Writer::Item item) {
    try {
        beforeWrite();
        writeRecord(record, item == DiskWriterPool::Writer::Item::kKeyFrame);
    } catch (const std::exception& error) {
        logWarn("time-shift %s: %s", getKey().c_str(), error.what());
    }
}

std::string ClientBroadcastStreamWithPlayback::dataPathAt(int64_t wallMs) {
    if (m_pathOfHour.empty() || wallMs < m_pathFromWallMs || wallMs >= m_pathUntilWallMs) {
        const std::tm local = platform::localTime(static_cast<std::time_t>(wallMs / 1000));
        m_pathOfHour = timeshift::dataFileIn(timeshift::hourFolder(getDataFolder(), local));
        m_pathFromWallMs = wallMs - timeshift::msIntoLocalHour(wallMs);
        m_pathUntilWallMs = m_pathFromWallMs + timeshift::kHourMs;
    }
    return m_pathOfHour;
}

void ClientBroadcastStreamWithPlayback::writeRecord(const QueuedRecord& record, bool resumes) {
    const std::string path = dataPathAt(record.wallMs);
    const bool waits = m_roomWait.waiting();
    if (path != m_playbackPath || waits) {
        // While the disk has no room the hour's files are tried again at a key frame, once a second.
        if (waits && !(resumes && m_roomWait.due())) {
            m_roomDrops.note(static_cast<int64_t>(record.payload.size()));
            return;
        }
        if (!prepareDataFolder()) return;
        m_playbackPath = path;
        if (const int error = openHourFiles(path)) {
            hourFilesRefused(path, error, record);
            return;
        }
        if (m_roomWait.begun()) m_roomDrops.end(getDataFolder(), false);
    }
    if (!m_dataFile) return;
    if (m_firstClockMs < 0) {
        m_firstClockMs = timeshift::msIntoLocalHour(record.wallMs);
        m_firstTimestamp = record.timestamp;
    }
    const uint32_t time = static_cast<uint32_t>(m_firstClockMs + (int64_t(record.timestamp) - m_firstTimestamp));
    const bool video = record.kind == timeshift::kVideo;
    if (video && record.keyFrame && m_indexFile) {
        uint8_t entry[timeshift::kIndexEntryBytes];
        timeshift::encodeIndexEntry(static_cast<uint32_t>(m_dataFile->getPosition()), time, entry);
        if (!m_indexFile->write(entry, sizeof(entry))) {
            writeFailed("write error, there is no enough disk free space 2");
            return;
        }
    }
    const std::vector<uint8_t> bytes = timeshift::encodeRecord(record.kind, time, record.payload.data(),
                                                               static_cast<uint32_t>(record.payload.size()));
    if (!m_dataFile->write(bytes.data(), static_cast<int>(bytes.size()))) {
        writeFailed(video ? "write error, there is no enough disk free space"
                          : "write error, there is no enough disk free space 3");
    }
}

int ClientBroadcastStreamWithPlayback::openHourFiles(const std::string& path) {
    // A folder the disk has no room for is what the hour waits for; any other error is the open's to say.
    const int folderError = ServerUtil::createDirectories(folderOf(path));
    if (RoomWait::forWantOfRoom(folderError)) return folderError;
    return m_dataFile ? switchToNextHour(path) : reopenAfterGap(path);
}

void ClientBroadcastStreamWithPlayback::hourFilesRefused(const std::string& path, int error,
                                                         const QueuedRecord& record) {
    switch (m_roomWait.refused(error)) {
        case RoomWait::Refusal::kWaitBegins:
            logError("time-shift file %s cannot be opened for writing (%s): the rest of this hour is written from a "
                     "key frame once its disk has room",
                     path.c_str(), std::strerror(error));
            m_roomDrops.begin(getDataFolder(), queuedBytes());
            m_roomDrops.note(static_cast<int64_t>(record.payload.size()));
            return;
        case RoomWait::Refusal::kWaitGoesOn:
            m_roomDrops.note(static_cast<int64_t>(record.payload.size()));
            return;
        case RoomWait::Refusal::kNotForRoom:
            // Said by the open; a wait for room under way ends here, with the rest of the hour.
            m_roomDrops.end(getDataFolder(), true);
            return;
    }
}

int64_t ClientBroadcastStreamWithPlayback::queuedBytes() {
    std::lock_guard<std::mutex> lock(m_writerMutex);
    return m_writer ? m_writer->queuedBytes() : 0;
}

int ClientBroadcastStreamWithPlayback::switchToNextHour(const std::string& path) {
    closeFiles("close file %s: %s");
    m_firstTimestamp = -1;
    m_firstClockMs = -1;
    if (const int error =
            openForWriting(m_dataFile, path, false, "Open file error 2 %s", "3 Open file successfully %s")) {
        return error;
    }
    // Emptied with its data file: entries of an earlier run would point into data that is gone.
    (void)openForWriting(m_indexFile, timeshift::indexFileOf(path), false, "Open file error 3 %s",
                         "4 Open file successfully %s");
    return 0;
}

int ClientBroadcastStreamWithPlayback::reopenAfterGap(const std::string& path) {
    // The files of this hour may exist already (an earlier publish, a restart, a write error): writing
    // goes on after their last complete record and entry, and a record cut short by a crash goes.
    const std::string indexPath = timeshift::indexFileOf(path);
    const int64_t dataLength = timeshift::completeDataLength(path);
    if (dataLength < 0) {
        logDebug("time-shift file %s is not there yet (or cannot be read): it is begun anew", path.c_str());
    }
    const int64_t indexLength = timeshift::completeIndexLength(indexPath);
    if (indexLength < 0) {
        logDebug("time-shift file %s is not there yet (or cannot be read): it is begun anew", indexPath.c_str());
    }
    const bool resume = dataLength >= 0 && indexLength >= 0;
    if (resume && (::truncate(path.c_str(), dataLength) != 0 || ::truncate(indexPath.c_str(), indexLength) != 0)) {
        const int error = errno != 0 ? errno : EIO;
        logError("time-shift file %s cannot be cut back to its last complete record: nothing more of this hour is "
                 "written",
                 path.c_str());
        return error;
    }
    if (const int error = openForWriting(m_dataFile, path, resume,
                                         "time-shift file %s cannot be opened for writing: nothing more of this hour "
                                         "is written",
                                         "1 Open file successfully %s")) {
        return error;
    }
    (void)openForWriting(m_indexFile, indexPath, resume, "Open file error 4 %s", "2 Open file successfully %s");
    return 0;
}

int ClientBroadcastStreamWithPlayback::openForWriting(std::unique_ptr<File64>& opened, const std::string& path,
                                                      bool append, const char* failed, const char* success) {
    auto file = std::make_unique<File64>();
    if (!file->open(path.c_str(), false, append)) {
        const int error = file->openError() != 0 ? file->openError() : EIO;
        // A disk with no room is said by the wait for it, once.
        if (!RoomWait::forWantOfRoom(error)) logInfo(failed, path.c_str());
        return error;
    }
    logDebug(success, path.c_str());
    opened = std::move(file);
    return 0;
}

bool ClientBroadcastStreamWithPlayback::writeFailed(const char* message) {
    closeFiles("close file %s : %s");
    m_playbackPath.clear();  // the next message opens the files again and goes on after their last record
    logInfo("%s", message);
    return false;
}

void ClientBroadcastStreamWithPlayback::closeFiles(const char* format) {
    for (std::unique_ptr<File64>* file : {&m_dataFile, &m_indexFile}) {
        if (!*file) continue;
        const std::string name = (*file)->getFileName();
        const bool closed = (*file)->close();
        logDebug(format, name.c_str(), closed ? "successfully" : "error");
        file->reset();
    }
}

int64_t ClientBroadcastStreamWithPlayback::timeShiftStep() {
    {
        std::lock_guard<std::mutex> lock(m_timeShiftMutex);
        if (m_timeShiftStop) return -1;
    }
    try {
        std::tm now = platform::localNow();
        IRecordingControl* recording = streamServices().recording;
        if (!m_timeShiftStarted) {
            if (!m_earlierRecordsAsked) {
                // The publish makes no folder: the channel's own is checked here, before anything goes
                // into it, and made by the writers of its files, which queue what the stream sends while
                // the disk does not answer (this pass waits for no disk before the recording starts).
                if (!checkDataFolder()) return -1;
                m_earlierRecordsAsked = true;
                recoverEarlierRecords(std::to_string(now.tm_hour));
            }
            // The record index may wait for its lock file: this hour's recording starts once the earlier
            // records are recovered, and the passes meanwhile hold no thread.
            if (!m_earlierRecordsRecovered) return std::min<int64_t>(m_timings.timeShiftPassMs, kRecoveryPollMs);
            m_timeShiftStarted = true;
            m_previousInHour = 0;
            if (recording != nullptr) recording->startRecording(*this, std::to_string(now.tm_hour));
            now = platform::localNow();
        }
        const int64_t inHour = int64_t(now.tm_min) * 60000 + int64_t(now.tm_sec) * 1000;
        if (inHour < m_previousInHour && recording != nullptr) {
            // A new hour: its own recording.
            recording->stopRecording(*this, false, false);
            recording->startRecording(*this, std::to_string(now.tm_hour));
        }
        m_previousInHour = inHour;
        if (now.tm_min >= 2 && now.tm_min <= 49) {
            removeOldTimeShiftFiles(now);
            queueExpiredRecordings();
        }
    } catch (const std::exception& error) {
        logWarn("time-shift thread of %s: %s", getKey().c_str(), error.what());
        return -1;
    }
    return m_timings.timeShiftPassMs;
}

void ClientBroadcastStreamWithPlayback::recoverEarlierRecords(const std::string& hourText) {
    IRecordIndex* index = streamServices().recordIndex;
    if (index == nullptr) {
        m_earlierRecordsRecovered = true;
        return;
    }
    index->readChannelRecords(
        getApp(), getName(), diskFolder(), [this, index, hourText, hold = m_holds.token()](const ChannelRecords& records) {
            if (!records.stoppedFile.empty()) index->finaliseUnfinished(getApp(), getName(), true, records.unfinished);
            if (!records.openFile.empty() && recordName(records.openFile) != hourText) {
                index->finaliseUnfinished(getApp(), getName(), true, records.unfinished);
            }
            m_earlierRecordsRecovered = true;
        });
}

void ClientBroadcastStreamWithPlayback::removeOldTimeShiftFiles(const std::tm& now) {
    // This month and the one before (month 0 in January, which no folder has), from day 1 to today's
    // day number; today only up to two hours back, so that this and the last hour stay.
    const std::string year = std::to_string(now.tm_year + 1900);
    for (int monthsBack = 0; monthsBack < 2; ++monthsBack) {
        const std::string month = getDataFolder() + "/" + year + "/" + std::to_string(now.tm_mon + 1 - monthsBack);
        if (!isFolder(month)) continue;
        for (int day = 1; day <= now.tm_mday; ++day) {
            const std::string dayFolder = month + "/" + std::to_string(day);
            if (!isFolder(dayFolder)) continue;
            const int lastHour = monthsBack == 0 && day == now.tm_mday ? now.tm_hour - 2 : 23;
            for (int hour = 0; hour <= lastHour; ++hour) {
                const std::string folder = dayFolder + "/" + std::to_string(hour);
                if (!isFolder(folder)) continue;
                const std::string data = timeshift::dataFileIn(folder);
                if (pathExists(data)) {
                    std::remove(data.c_str());
                    std::remove(timeshift::indexFileOf(data).c_str());
                }
                ::rmdir(folder.c_str());  // only when nothing else is in it
            }
        }
    }
}

void ClientBroadcastStreamWithPlayback::queueExpiredRecordings() {
    if (keepPlaybackDays() <= 0) return;
    const std::time_t now = static_cast<std::time_t>(platform::wallNowMs() / 1000);
    for (int n = 0; n <= 30; ++n) {
        const std::tm day = platform::localTime(now - std::time_t(keepPlaybackDays() + n) * 86400);
        if (!isFolder(timeshift::dayFolder(getDataFolder(), day))) continue;
        const std::string date = "/" + std::to_string(day.tm_year + 1900) + "/" + std::to_string(day.tm_mon + 1) + "/" +
                                 std::to_string(day.tm_mday) + "/";
        for (int hour = 0; hour < 24; ++hour) {
            const std::string name = date + std::to_string(hour) + (recordsMp4() ? ".mp4" : ".flv");
            ClientBroadcastStreamManager::getInstance().queuePlaybackFile(getDataFolder() + name, name, getApp(), getName());
        }
    }
}
