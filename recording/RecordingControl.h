#pragma once

#include "common/HoldCount.h"
#include "recording/RecordNotes.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/StreamServices.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ClientBroadcastStreamManager;
class IFileConsumer;
class LiveInfo;
class RecordIndexManager;

// StartRecording, StopRecording and the split of a live stream's recording: whether the channel may
// record, the file's name, the recorder and its settings, its record in the record index and its place
// in the registry's recorder book, and the stream's recording state (m_recordStatus).
//
// File names: a name that starts with '/' is a full path (a record's file that is continued), taken only
// when it lies inside the channel's data folder; any other name is a file under the channel's dated
// folder (data folder/year/month/day/), checked with joinOutsideName. The extension (".flv", ".mp4")
// comes from the channel's format.
//
// A start waits for neither the record index nor the disk: the recorder is listed in the recorder book,
// started and subscribed at once, its writer holding what the stream sends (within its bound) until the
// record is opened on the index's queue; the writer's first job then makes the file's folder and opens
// the file. A stop before the record is open hands the recorder in at once and leaves its edits of the
// record to the opening (IFileConsumer::recordOpened).
//
// A split (the recording monitor's, by time or size) begins the new file before it lets the current one
// go: a recorder is made for it and listed only if no recorder holds that file, and started (its file
// opened on the calling disk thread); its record is then opened on the index's queue, and only once that
// has answered is the current recording stopped and the new one begun. Meanwhile the current one goes
// on, and a stop asked is made once the index has answered. A new file that cannot be opened, or whose
// record the index refuses (the recorder then removes the file it made), leaves the recording as it was.
// A stop asked meanwhile (the publisher left, StopRecord), or the stream's end, overtakes the split: the
// next file is abandoned (its file and the record made for it removed) and the stop is made as it was
// asked, so that a closing stream's MP4 recording is kept for its append time; `done` then has "".
//
// All three hold the stream's recording mutex, which the recording monitor also holds across its pass, so
// that one caller at a time decides a recording's start or stop; the continuations on the index's answer
// take it as well. They may read file names and open a split's file: they run on the disk threads (the
// stream's recording steps, named by its data folder, and its recording's stop at close) and on the
// administrator's threads, never on an event loop or a stream task.
class RecordingControl : public IRecordingControl {
public:
    // Neither is owned.
    RecordingControl(RecordIndexManager& index, ClientBroadcastStreamManager& registry);
    // Waits, for a limited time, for the continuations on the index's answers still to come, which use it
    // (the server's own lives as long as the process).
    ~RecordingControl();
    RecordingControl(const RecordingControl&) = delete;
    RecordingControl& operator=(const RecordingControl&) = delete;

    std::string startRecording(ClientBroadcastStream& stream, const std::string& fileName) override;
    void stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) override;
    void splitRecording(ClientBroadcastStream& stream, const std::string& fileName, bool markStopped,
                        std::function<void(const std::string& refusal)> done) override;

    // For the server's stop, once every stream is closed: the recordings whose records the index has not
    // opened yet (its lock file held elsewhere, its disk not answering) are written all the same, their
    // writers let go, each with a note beside its file naming its record (on the disk threads of the file's
    // own file system), which the next start adds to the index. The index's answer, should it still come,
    // leaves those recorders alone. Returns how many there were.
    int writeAwaitedRecordingsWithNotes();

private:
    // The file path without extension for the name, or "" when the name is refused; a plain name lies in
    // the folder of the day of `wallMs`, the recording's first frame.
    std::string basePath(ClientBroadcastStream& stream, const std::string& name, int64_t wallMs);
    // The channel's recorder of the file `base` (without extension), its fields filled in but its record
    // id; neither listed nor started.
    std::unique_ptr<IFileConsumer> makeRecorder(ClientBroadcastStream& stream, const LiveInfo& channel,
                                                const std::string& base);
    // What a closing stream's MP4 recording is finished by (finishAfterAppendTime).
    struct ClosingFinish {
        bool continuesOpenRecord = false;  // record type 1: left alone
        int appendSeconds = 0;
    };
    static ClosingFinish closingFinish(const ClientBroadcastStream& stream);
    // The record of a recorder's file as the stream's settings of now open it.
    struct RecordOpening {
        std::string app;
        std::string name;
        std::string filePath;
        std::map<std::string, std::string> params;
        bool append = false;
        ClosingFinish finish;
        std::string createDate;  // of a new record: when the recording's first frame came
    };
    RecordOpening recordOpening(ClientBroadcastStream& stream, const IFileConsumer& recorder);
    // Opens (or reopens) the started recorder's record on the index's queue; once it answers, the
    // recorder has its id, a stop that came meanwhile has its edits of the record made, and the writer
    // goes on. The last record of the file is reopened, and its id kept; otherwise a new one is made.
    void openRecord(const RecordOpening& opening, IFileConsumer& recorder);
    // What the index answered for a split's next file, whose recorder is started and in the book.
    struct SplitAnswer {
        IFileConsumer* next;                   // owned until begun or abandoned
        std::optional<std::string> recordId;  // none: refused
        std::string madeId;                    // the id asked for a new record
    };
    // The rest of a split once the index has answered for the next file's record: the recording goes on
    // in the next file, or, when the index refused its record or a stop or the stream's end came
    // meanwhile, the next file is abandoned and that stop made.
    void endSplit(ClientBroadcastStream& stream, const SplitAnswer& answer, const LiveInfo& channel, bool markStopped,
                  const std::function<void(const std::string& refusal)>& done);
    // Removes a split's next file, its place in the book and the record made for it, and deletes its recorder.
    void abandonNextFile(const SplitAnswer& answer);
    // A split whose next file's record the index has not answered for yet: taken by the answer, or by the
    // server's stop, which abandons the next file then (writeAwaitedRecordingsWithNotes).
    struct AwaitedSplit {
        ClientBroadcastStream* stream = nullptr;  // held by `hold` until taken
        std::shared_ptr<void> hold;
        IFileConsumer* next = nullptr;            // owned until begun or abandoned
        std::string madeId;
        std::shared_ptr<const LiveInfo> channel;
        bool markStopped = false;
        std::function<void(const std::string& refusal)> done;
    };
    std::optional<AwaitedSplit> takeAwaitedSplit(uint64_t token);
    // The server's stop abandons the next files of the splits still awaited; the ended streams' stops
    // that waited for them are made.
    void abandonAwaitedSplits();
    // The rest of a start once its recorder is listed and started (its record opened, or being opened,
    // unless it `waits` for the file): the recorder on the stream and the stream's recording state, its
    // start tick `begin`'s. The file's path.
    std::string beginRecording(ClientBroadcastStream& stream, IFileConsumer& started, bool waits,
                               const ClientBroadcastStream::RecordingBegin& begin);
    // Plans the merge of a closing stream's MP4 recording for when its append time has passed (at once
    // when it has none). Its record is marked stopped then and finished once the merge is done, which is
    // when the line says that the recording is finished.
    void finishAfterAppendTime(const ClosingFinish& finish, const IFileConsumer& recorder);
    // Hands the recorder the decoder configurations that the stream has already seen.
    void handCodecSetUp(ClientBroadcastStream& stream, IFileConsumer& recorder);
    // What a stop that is not the stream's close does to the recording's record: its append mark goes,
    // and a record that a rewrite or a merge finishes is marked stopped until then.
    static void markRecordStopped(RecordIndexManager& index, const IFileConsumer& recorder);

    RecordIndexManager& index_;
    ClientBroadcastStreamManager& registry_;
    HoldCount answersAwaited_;  // a token in each continuation on the index's answer

    // A recorder whose record the index is opening, and the note its stop would leave.
    struct AwaitedRecord {
        IFileConsumer* recorder = nullptr;  // not owned: its writer is held until the record opens
        RecordNote note;
    };
    std::mutex awaitedMutex_;
    uint64_t nextAwaited_ = 0;                     // awaitedMutex_
    std::map<uint64_t, AwaitedRecord> awaited_;    // awaitedMutex_: taken by the index's answer or by the stop
    std::map<uint64_t, AwaitedSplit> awaitedSplits_;  // awaitedMutex_: likewise
};
