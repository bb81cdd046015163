#include "recording/RecordingControl.h"

#include "common/DiskWriterPool.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "media/IAudioStreamCodec.h"
#include "media/IVideoStreamCodec.h"
#include "media/MediaMessages.h"
#include "media/StreamCodecInfo.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "recording/FileConsumer.h"
#include "recording/MP4FileConsumer.h"
#include "recording/RecordIndexManager.h"
#include "recording/RecorderFactory.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/IFileConsumer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// How long the destructor waits for the index's answers still to come.
constexpr int64_t kAnswersAwaitedMs = 30000;
// A recording whose stream held what it published for this long before it could begin says since when
// (its file and record are named and dated by then).
constexpr int64_t kHeldStartSaidMs = 1000;

int identity(const void* object) { return static_cast<int>(reinterpret_cast<uintptr_t>(object)); }

// The part of a path after its last '/', cut before its first '.'.
std::string recordedName(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    return name.substr(0, name.find('.'));
}

bool findChannel(const std::string& key, LiveInfo* out) {
    for (const LiveInfo& channel : getLiveInfos()) {
        if (channel.appname + "/" + channel.livename != key) continue;
        *out = channel;
        return true;
    }
    return false;
}

// Whether the channel's live property lets it record.
bool recordingAllowed(const ClientBroadcastStream& stream) { return stream.liveProperty() != 1 && stream.liveProperty() != 3; }

// A start refused on a stream that held what it published for it: the decision lets the hold go.
void sayHeldPublicationLetGo(const ClientBroadcastStream& stream, const std::string& why) {
    if (!stream.holdsForRecording()) return;
    logWarn("recording of %s does not begin (%s): what its publication sent while the recording waited is let go",
            stream.getKey().c_str(), why.c_str());
}

// A recording's file name as asked, with backslashes as separators.
std::string recordName(const std::string& fileName) {
    std::string name = fileName;
    ServerUtil::replaceAll(name, "\\", "/");
    return name;
}

// A full path without its extension: cut at the last '.' of the file name.
std::string withoutExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

}  // namespace

RecordingControl::RecordingControl(RecordIndexManager& index, ClientBroadcastStreamManager& registry)
    : index_(index), registry_(registry) {}

RecordingControl::~RecordingControl() {
    if (!answersAwaited_.waitFor(std::chrono::milliseconds(kAnswersAwaitedMs))) {
        logWarn("recording control: the record index has not answered every recording's start or split within "
                "%lld ms",
                static_cast<long long>(kAnswersAwaitedMs));
    }
}

std::string RecordingControl::basePath(ClientBroadcastStream& stream, const std::string& name, int64_t wallMs) {
    const std::string& folder = stream.getDataFolder();
    if (folder.empty()) return "";
    if (name.front() == '/') {
        // A full path: only a file inside the channel's own data folder.
        const std::string prefix = folder.back() == '/' ? folder : folder + "/";
        if (name.compare(0, prefix.size(), prefix) != 0) return "";
        std::optional<std::string> inside = joinOutsideName(folder, name.substr(prefix.size()));
        return inside ? withoutExtension(*inside) : "";
    }
    const std::tm day = platform::localTime(static_cast<std::time_t>(wallMs / 1000));
    const std::string dated = folder + "/" + std::to_string(day.tm_year + 1900) + "/" + std::to_string(day.tm_mon + 1) +
                              "/" + std::to_string(day.tm_mday) + "/";
    // The dated folder is made by the recorder, as it opens the file.
    std::optional<std::string> file = joinOutsideName(dated, name);
    if (!file) return "";
    return *file;  // a relative name keeps an extension of its own ("abc.flv" gives "abc.flv.flv")
}

std::string RecordingControl::startRecording(ClientBroadcastStream& stream, const std::string& fileName) {
    std::lock_guard<std::recursive_mutex> owner(stream.recordingMutex());
    // A step that was under way when the stream closed (its close does not wait for it) starts nothing,
    // unless the stream held what it published for this recording.
    if (stream.hasEnded() && !stream.holdsForRecording()) return "";
    // Before the recorder takes the stream's hold: the recording begins at the hold's first frame.
    const ClientBroadcastStream::RecordingBegin begin = stream.recordingBegin();
    const std::string name = recordName(fileName);
    const std::string key = stream.getApp() + "/" + stream.getName();
    LiveInfo channel;
    if (!findChannel(key, &channel)) {
        logError("recording of %s not started: no channel of conf/liveinfo.xml has that name", key.c_str());
        return "";
    }
    if (!recordingAllowed(stream)) {
        logDebug("Recording is not allowed app: %s, live: %s", stream.getApp().c_str(), stream.getName().c_str());
        sayHeldPublicationLetGo(stream, "the channel's live property " + std::to_string(stream.liveProperty()) +
                                            " does not allow recording");
        return "";
    }
    if (stream.recordStatus() != RecordStatus::kIdle) {
        const std::string recorded = recordedName(stream.recordFile());
        if (recorded == name) {
            logDebug("file %s is being recorded already", name.c_str());
            return name;
        }
        logDebug("file %s is being recorded, so %s is not started", recorded.c_str(), name.c_str());
        return "";
    }
    logDebug("StartRecording %s, app: %s, live: %s, recordStatus: %d, %d", name.c_str(), stream.getApp().c_str(),
             stream.getName().c_str(), static_cast<int>(stream.recordStatus()), identity(&stream));
    stream.setRecordStatus(RecordStatus::kStarting);
    logDebug("m_recordStatus =1 , app: %s, live: %s, %d", stream.getApp().c_str(), stream.getName().c_str(), identity(&stream));
    stream.setFlvKeyFrameMode(channel.flvKeyframe);

    const std::string base = name.empty() ? "" : basePath(stream, name, begin.wallMs);
    if (base.empty()) {
        // Only the admin command asks without a name; the server's own recordings always give one.
        if (name.empty()) {
            logWarn("StartRecord for %s needs a recordFile", key.c_str());
        } else {
            logWarn("StartRecord for %s refused: %s is no file name inside its data folder", key.c_str(),
                    name.c_str());
        }
        stream.setRecordStatus(RecordStatus::kIdle);
        return "";
    }
    stream.setRecordsMp4(channel.format != 0);
    std::unique_ptr<IFileConsumer> recorder = makeRecorder(stream, channel, base);
    // Neither the record index nor the disk holds up the start: the recorder is subscribed at once, and
    // what the stream sends waits in its writer (within its bound) while the record is opened on the
    // index's queue and the writer's first job makes the file's folder and opens it.
    recorder->openInWriter();
    recorder->awaitRecord();
    // The file is taken in the recorder book before its record is opened, so that a recovery which reads
    // that record as unfinished finds the file held and leaves it alone. A file that another recording
    // writes is not taken; one that earlier recorders still close or finish is recorded once they have
    // let go of it, and its record is opened then, after theirs is closed.
    const RecordOpening opening = recordOpening(stream, *recorder);
    const ClientBroadcastStreamManager::FileTaking taking =
        registry_.AddRecordInfo(recorder.get(), [this, opening, key, waiting = recorder.get()](bool) {
            logInfo("recording of %s goes on into %s: the earlier recorder of the file has let go of it", key.c_str(),
                    waiting->filePath.c_str());
            openRecord(opening, *waiting);
        });
    if (taking == ClientBroadcastStreamManager::FileTaking::kRefused) {
        sayHeldPublicationLetGo(stream, "another recording writes " + recorder->filePath);
        stream.setRecordStatus(RecordStatus::kIdle);
        return "";
    }
    const bool waits = taking == ClientBroadcastStreamManager::FileTaking::kWaits;
    IFileConsumer* started = recorder.release();  // the book's from here
    registry_.cancelFinishLater(started->filePath);  // recorded again: a finish planned when it stopped is off
    started->setStream(&stream);
    (void)started->start();  // leaves the opening to the writer, which says why it failed, if it does
    if (!waits) openRecord(opening, *started);
    return beginRecording(stream, *started, waits, begin);
}

void RecordingControl::splitRecording(ClientBroadcastStream& stream, const std::string& fileName, bool markStopped,
                                      std::function<void(const std::string& refusal)> done) {
    std::lock_guard<std::recursive_mutex> owner(stream.recordingMutex());
    if (stream.hasEnded() || stream.recordStatus() != RecordStatus::kRecording || stream.recordOpening()) {
        done("");
        return;
    }
    const std::string name = recordName(fileName);
    LiveInfo channel;
    const bool mayRecord = findChannel(stream.getApp() + "/" + stream.getName(), &channel) && recordingAllowed(stream);
    const std::string base = mayRecord && !name.empty() ? basePath(stream, name, platform::wallNowMs()) : "";
    if (base.empty()) {
        // The start of the new file is refused, and says why; the recording ends, as it always did.
        stopRecording(stream, false, markStopped);
        (void)startRecording(stream, fileName);
        done("");
        return;
    }
    // A split never waits for its new file: a name that a recorder still holds (a split within the
    // second that named the current file) is tried again a second later, under another name.
    std::unique_ptr<IFileConsumer> next = makeRecorder(stream, channel, base);
    if (!registry_.addRecordInfoIfFree(next.get())) {
        done("its next file " + next->filePath + " is still held");
        return;
    }
    next->setStream(&stream);
    if (const int error = next->start()) {
        registry_.withdrawRecordInfo(next.get());
        done(std::string("its next file cannot be opened (") + std::strerror(error) + ")");
        return;
    }
    // Its record before the current file is let go: a file the index does not list is lost to whoever
    // reads the index. The current recording goes on meanwhile; a stop asked before the index answers
    // is made once it has (the stream is held until then).
    stream.setRecordOpening(true);
    const RecordOpening opening = recordOpening(stream, *next);
    // Its own id, to tell a record made for it from an earlier record of the file reopened.
    const std::string madeId = ServerUtil::newGuidString();
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(awaitedMutex_);
        token = nextAwaited_++;
        awaitedSplits_[token] = {&stream, stream.holdToken(), next.release(), madeId,
                                 std::make_shared<const LiveInfo>(channel), markStopped, done};
    }
    index_.queueAddRecord(madeId, opening.app, opening.name, opening.filePath, opening.params, opening.append,
                          opening.createDate, stream.diskFolder(),
                          [this, token, madeId, awaited = answersAwaited_.token()](const std::optional<std::string>& recordId) {
                              std::optional<AwaitedSplit> split = takeAwaitedSplit(token);
                              if (!split) {
                                  // The server's stop has removed the next file: a record made for it lists nothing.
                                  if (recordId == madeId) index_.queueRemoveRecord(madeId);
                                  return;
                              }
                              std::lock_guard<std::recursive_mutex> decision(split->stream->recordingMutex());
                              split->stream->setRecordOpening(false);
                              endSplit(*split->stream, {split->next, recordId, madeId}, *split->channel,
                                       split->markStopped, split->done);
                          });
}

std::optional<RecordingControl::AwaitedSplit> RecordingControl::takeAwaitedSplit(uint64_t token) {
    std::lock_guard<std::mutex> lock(awaitedMutex_);
    auto found = awaitedSplits_.find(token);
    if (found == awaitedSplits_.end()) return std::nullopt;
    AwaitedSplit split = std::move(found->second);
    awaitedSplits_.erase(found);
    return split;
}

void RecordingControl::abandonAwaitedSplits() {
    std::map<uint64_t, AwaitedSplit> taken;
    {
        std::lock_guard<std::mutex> lock(awaitedMutex_);
        taken.swap(awaitedSplits_);
    }
    for (auto& entry : taken) {
        auto split = std::make_shared<AwaitedSplit>(std::move(entry.second));
        logWarn("recording of %s: the record index has not opened the record of its next file %s; the file is "
                "removed, and the recording ends in %s",
                split->stream->getKey().c_str(), split->next->filePath.c_str(), split->stream->recordFile().c_str());
        // As the index's answer would, on the disk threads of the stream's folder: its stream has ended, so
        // the next file goes (with the record made for it, should the index still make one) and the stop
        // that waited for the answer is made.
        auto abandon = [this, split] {
            std::lock_guard<std::recursive_mutex> decision(split->stream->recordingMutex());
            split->stream->setRecordOpening(false);
            endSplit(*split->stream, {split->next, std::nullopt, split->madeId}, *split->channel, split->markStopped,
                     split->done);
        };
        if (!DiskWriterPool::calls().runCall(split->stream->diskFolder(), abandon)) abandon();
    }
}

void RecordingControl::endSplit(ClientBroadcastStream& stream, const SplitAnswer& answer, const LiveInfo& channel,
                                bool markStopped, const std::function<void(const std::string& refusal)>& done) {
    const std::optional<ClientBroadcastStream::DeferredStop> stop = stream.takeDeferredStop();
    // A stop asked meanwhile (the publisher left, StopRecord) or a stream that has ended overtakes the
    // split: the next file would be begun on a stream that sends no more, and left empty.
    const bool overtaken = stop || stream.hasEnded();
    if (!answer.recordId || overtaken) {
        abandonNextFile(answer);
        // The stop as it was asked: a closing stream's MP4 recording is kept for its append time.
        if (stop) stopRecording(stream, stop->closing, stop->markStopped);
        done(overtaken ? "" : "the record index does not take the record of its next file");
        return;
    }
    IFileConsumer* next = answer.next;
    next->recordId = *answer.recordId;
    stopRecording(stream, false, markStopped);
    stream.setRecordStatus(RecordStatus::kStarting);
    stream.setFlvKeyFrameMode(channel.flvKeyframe);
    stream.setRecordsMp4(channel.format != 0);
    registry_.cancelFinishLater(next->filePath);
    (void)beginRecording(stream, *next, false, stream.recordingBegin());
    done("");
}

void RecordingControl::abandonNextFile(const SplitAnswer& answer) {
    answer.next->abandon();  // removes the file it made
    registry_.withdrawRecordInfo(answer.next);
    // Only a record made for it: an earlier record of the file, reopened, still lists that recording.
    if (answer.recordId == answer.madeId) index_.queueRemoveRecord(answer.madeId);
    delete answer.next;  // never listed by a stream, and withdrawn from the book
}

std::unique_ptr<IFileConsumer> RecordingControl::makeRecorder(ClientBroadcastStream& stream, const LiveInfo& channel,
                                                              const std::string& base) {
    const bool mp4 = channel.format != 0;
    std::unique_ptr<IFileConsumer> recorder =
        mp4 ? makeMp4Recorder(index_)
            : makeFlvRecorder(index_, stream.appendsRecord() || channel.recordAppend, channel.flvKeyframe);
    recorder->appName = channel.appname;
    recorder->streamName = channel.livename;
    recorder->playback = stream.playback();
    recorder->sourceAddress = stream.sourceAddress();
    recorder->filePath = base + (mp4 ? ".mp4" : ".flv");
    return recorder;
}

RecordingControl::RecordOpening RecordingControl::recordOpening(ClientBroadcastStream& stream,
                                                                const IFileConsumer& recorder) {
    RecordOpening opening;
    opening.app = stream.getApp();
    opening.name = stream.getName();
    opening.filePath = recorder.filePath;
    opening.params = stream.recordParams();
    opening.append = stream.playback() ? false : stream.recordType() == 0;
    opening.finish = closingFinish(stream);
    opening.createDate = ServerUtil::localDateAt(stream.recordingBegin().wallMs);
    return opening;
}

void RecordingControl::openRecord(const RecordOpening& opening, IFileConsumer& recorder) {
    // The record's id is chosen here, so that a note left by the server's stop names the same record.
    RecordNote note;
    note.id = ServerUtil::newGuidString();
    note.app = opening.app;
    note.name = opening.name;
    note.file = opening.filePath;
    note.append = opening.append;
    note.createDate = opening.createDate;
    note.metadata = opening.params;
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(awaitedMutex_);
        token = nextAwaited_++;
        awaited_[token] = {&recorder, note};
    }
    // The recorder lives until then: its writer, which its finish goes through, holds its jobs until the
    // record is open. The continuation makes no file-system call and takes no stream's lock: it is a call
    // named by the index, not by the channel's folder, whose disk may not answer.
    index_.queueAddRecord(
        note.id, opening.app, opening.name, opening.filePath, opening.params, opening.append, opening.createDate,
        index_.lockPath(),
        [this, opening, token, waiting = &recorder, awaited = answersAwaited_.token()](const std::optional<std::string>& id) {
            {
                // The stop has let its writer go with a note: the recorder may be gone already.
                std::lock_guard<std::mutex> lock(awaitedMutex_);
                if (awaited_.erase(token) == 0) return;
            }
            // A record the index refuses (logged) leaves the recording without one.
            if (waiting->recordOpened(id.value_or(ServerUtil::newGuidString()))) {
                // Stopped meanwhile: what its stop leaves to the record, which is open now.
                if (waiting->closing == 0) {
                    markRecordStopped(index_, *waiting);
                } else if (std::strcmp(waiting->getClassName(), "MP4FileConsumer") == 0) {
                    finishAfterAppendTime(opening.finish, *waiting);
                }
            }
            waiting->releaseWrites();
        });
}

int RecordingControl::writeAwaitedRecordingsWithNotes() {
    abandonAwaitedSplits();
    std::map<uint64_t, AwaitedRecord> taken;
    {
        std::lock_guard<std::mutex> lock(awaitedMutex_);
        taken.swap(awaited_);
    }
    for (const auto& entry : taken) {
        const RecordNote& note = entry.second.note;
        logWarn("recording of %s/%s: the record index has not opened its record; %s is written all the same, with "
                "a note beside it for the next start",
                note.app.c_str(), note.name.c_str(), note.file.c_str());
        if (!DiskWriterPool::calls().runCall(note.file, [note] { (void)writeRecordNote(note); })) {
            (void)writeRecordNote(note);
        }
        // Its last touch of the recorder: from here its writer runs, and its stop may end it.
        entry.second.recorder->releaseWrites();
    }
    return static_cast<int>(taken.size());
}

std::string RecordingControl::beginRecording(ClientBroadcastStream& stream, IFileConsumer& started, bool waits,
                                             const ClientBroadcastStream::RecordingBegin& begin) {
    const std::string key = stream.getApp() + "/" + stream.getName();
    stream.setRecorder(&started);
    handCodecSetUp(stream, started);
    // Refused only by a stream whose close has begun since the check above: its recording's stop
    // follows (it waits for the recording mutex) and hands the recorder in.
    stream.subscribeRecorder(&started);

    if (!stream.appendsRecord()) {
        stream.setRecordStartTick(static_cast<uint64_t>(begin.tickMs));
        index_.setRecordStartTick(key, stream.recordStartTick());
    }
    // The last data of this recording is "now": a tick left by an earlier publication must not make the
    // recording monitor think that this one has stopped sending. A publication that ended before its
    // recording could begin had its last data as it closed: the channel's next publication measures its
    // append time from there.
    const auto startTick = static_cast<uint64_t>(platform::nowMs());
    index_.setStopTick(key, startTick);
    stream.noteRecordedAt(stream.hasEnded() && stream.closedTick() != 0 ? stream.closedTick() : startTick);
    index_.setRecordStopped(key, false);
    stream.setRecordStatus(RecordStatus::kRecording);
    logDebug("m_recordStatus =2 , app: %s, live: %s, %d", stream.getApp().c_str(), stream.getName().c_str(), identity(&stream));
    // A pulled or file-fed channel's recording starts with its stream, which may wait long for its source.
    // A publication that ended before its recording could begin had its media, which its hold keeps.
    const bool hadMedia = stream.hasData() || (stream.hasEnded() && (stream.audioSeen() || stream.videoSeen()));
    const std::string heldSince = begin.heldMs >= kHeldStartSaidMs
                                      ? " (from its publish at " + ServerUtil::localDateAt(begin.wallMs) +
                                            ", held while its recording could not begin)"
                                      : "";
    logInfo("recording of %s starts%s: %s%s%s%s", key.c_str(),
            stream.appendsRecord() || waits ? ", continuing its file" : "", started.filePath.c_str(),
            heldSince.c_str(), hadMedia ? "" : " (it waits for the stream's first media)",
            waits ? "; it is written once the earlier recorder of the file has let go of it" : "");
    stream.setAppendsRecord(false);
    stream.setRecordFile(started.filePath);
    return started.filePath;
}

void RecordingControl::handCodecSetUp(ClientBroadcastStream& stream, IFileConsumer& recorder) {
    StreamCodecInfo* codecs = stream.codecInfo();
    if (codecs == nullptr) return;
    if (IVideoStreamCodec* video = codecs->getVideoCodec()) {
        std::unique_ptr<IoBuffer> configuration(video->getDecoderConfiguration());
        if (configuration) {
            VideoMessage message(configuration.get());
            recorder.setVideoConfig(&message);
        }
    }
    if (IAudioStreamCodec* audio = codecs->getAudioCodec()) {
        std::unique_ptr<IoBuffer> configuration(audio->getDecoderConfiguration());
        if (configuration) {
            AudioMessage message(configuration.get());
            recorder.setAudioConfig(&message);
        }
    }
}

void RecordingControl::stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) {
    std::lock_guard<std::recursive_mutex> owner(stream.recordingMutex());
    // A split whose next record is being opened ends first: the stop is made once the index answers.
    if (stream.recordOpening()) {
        stream.deferStop({closing, markStopped});
        return;
    }
    stream.setRecordFile("");
    if (stream.recordStatus() != RecordStatus::kRecording) return;
    const char* app = stream.getApp().c_str();
    const char* name = stream.getName().c_str();
    logDebug("StopRecording , app: %s, live: %s, %d", app, name, identity(&stream));
    stream.setRecordStatus(RecordStatus::kStopping);
    IFileConsumer* recorder = stream.recorder();
    if (recorder == nullptr) {
        stream.setRecordStatus(RecordStatus::kIdle);
        logDebug("m_recordStatus =0 , app: %s, live: %s, %d", app, name, identity(&stream));
        return;
    }
    stream.unsubscribe(recorder);
    const std::string key = stream.getApp() + "/" + stream.getName();
    // The channel's next publication decides from it whether to go on with this file.
    if (const uint64_t recorded = stream.lastRecordedTick()) index_.setStopTick(key, recorded);
    logInfo("recording of %s stops: %s", key.c_str(), recorder->filePath.c_str());
    if (markStopped) index_.setRecordStopped(key, true);
    recorder->setStream(nullptr);
    recorder->closing = closing ? 1 : 0;
    // A record still being opened has these edits made once it is open (openRecord).
    if (!recorder->leaveRecordEditsToOpening()) {
        if (!closing) markRecordStopped(index_, *recorder);
        if (closing && std::strcmp(recorder->getClassName(), "MP4FileConsumer") == 0) {
            finishAfterAppendTime(closingFinish(stream), *recorder);
        }
    }
    registry_.DelRecordInfo(recorder);
    stream.setRecorder(nullptr);
    stream.setRecordStatus(RecordStatus::kIdle);
    logDebug("m_recordStatus =0 , app: %s, live: %s, %d", app, name, identity(&stream));
}

void RecordingControl::markRecordStopped(RecordIndexManager& index, const IFileConsumer& recorder) {
    // Queued, so that a stop on the disk threads holds none of them while the index waits for its lock
    // file; the recorder's finish, asked for after, is made after these.
    const std::string id = recorder.recordIdNow();
    index.queueClearAppend(id, recorder.appName, recorder.streamName);
    const bool rewritten = std::strcmp(recorder.getClassName(), "FileConsumer") == 0 &&
                           static_cast<const FileConsumer&>(recorder).keyFrameMode == 2;
    const bool mp4 = std::strcmp(recorder.getClassName(), "MP4FileConsumer") == 0;
    if (rewritten || mp4) index.queueStopRecords(id, recorder.appName, recorder.streamName);
}

RecordingControl::ClosingFinish RecordingControl::closingFinish(const ClientBroadcastStream& stream) {
    return {stream.recordType() == 1, std::max(stream.timeToAppend(), 0)};
}

void RecordingControl::finishAfterAppendTime(const ClosingFinish& finish, const IFileConsumer& recorder) {
    // An MP4 recording whose stream closes keeps its segments for a publication that comes back within
    // the append time; when none has, it is merged with the time it stopped as its end. Without an append
    // time no publication continues it (the next one starts a new file), so it is merged as soon as its
    // recorder has let go of it rather than left unplayable until then. A channel of record type 1
    // always continues its open record and is left alone.
    const std::string id = recorder.recordIdNow();
    if (finish.continuesOpenRecord || id.empty()) return;
    const int appendSeconds = finish.appendSeconds;
    const std::string app = recorder.appName;
    const std::string name = recorder.streamName;
    const std::string path = recorder.filePath;
    const bool playback = recorder.playback;
    const std::string stopDate = ServerUtil::localDateNow();
    const int64_t due = platform::nowMs() + int64_t(appendSeconds) * 1000;
    RecordIndexManager& index = index_;
    ClientBroadcastStreamManager& registry = registry_;
    registry_.finishRecordLater(path, due, [&index, &registry, app, name, id, path, playback, stopDate, appendSeconds] {
        auto merge = std::make_unique<MP4FileConsumer>(index);
        merge->recordId = id;
        merge->appName = app;
        merge->streamName = name;
        merge->filePath = path;
        merge->playback = playback;
        merge->endDate = stopDate;
        // The recording is over: its record says so, as a stop's does, until the merge (which may wait
        // for room on the disk) has made the file final.
        merge->marksRecordStopped = true;
        const std::string why = appendSeconds > 0 ? "no publication within the append time"
                                                  : "its stream closed and no publication continues its recording "
                                                    "(no append time)";
        merge->finishedLine = app + "/" + name + ": " + why + ", " + path + " is finished";
        // Its closing recorder still writes: looked at again on the next pass.
        if (!registry.finishUnlessRecorded(merge.get())) return false;
        (void)merge.release();  // the book's now
        return true;
    });
}
