#pragma once

#include "streams/StreamServices.h"

#include <functional>
#include <memory>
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
// A split (the recording monitor's, by time or size) begins the new file before it lets the current one
// go: a recorder is made for it and listed only if no recorder holds that file, and started; once its
// file is open its record is opened, and only then is the current recording stopped and the new one
// begun. A new file that cannot be opened, or whose record the index refuses (the recorder then removes
// the file it made), leaves the recording as it was.
//
// All three hold the stream's recording mutex, which the recording monitor also holds across its pass, so
// that one caller at a time decides a recording's start or stop. They make folders, open and close files
// and read or write the record index: they run on the disk threads (the stream's recording steps, named
// by its data folder, and its recording's stop at close) and on the administrator's threads, never on an
// event loop or a stream task, which would otherwise wait for the mutex across a disk that does not
// answer.
class RecordingControl : public IRecordingControl {
public:
    // Neither is owned.
    RecordingControl(RecordIndexManager& index, ClientBroadcastStreamManager& registry);

    std::string startRecording(ClientBroadcastStream& stream, const std::string& fileName) override;
    void stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) override;
    std::string splitRecording(ClientBroadcastStream& stream, const std::string& fileName, bool markStopped) override;

private:
    // The file path without extension for the name, or "" when the name is refused.
    std::string basePath(ClientBroadcastStream& stream, const std::string& name);
    // The channel's recorder of the file `base` (without extension), its fields filled in but its record
    // id; neither listed nor started.
    std::unique_ptr<IFileConsumer> makeRecorder(ClientBroadcastStream& stream, const LiveInfo& channel,
                                                const std::string& base);
    // What opens (or reopens) the record of the recorder's file with the recorder's record id and the
    // stream's settings of now: the id of the record it opened, none when the index refused it.
    std::function<std::optional<std::string>()> recordOpening(ClientBroadcastStream& stream,
                                                              const IFileConsumer& recorder);
    // The rest of a start once its recorder is listed, started and its record opened (unless it `waits`
    // for the file): the recorder on the stream and the stream's recording state. The file's path.
    std::string beginRecording(ClientBroadcastStream& stream, IFileConsumer& started, bool waits);
    // Plans the merge of a closing stream's MP4 recording for when its append time has passed (at once
    // when it has none).
    void finishAfterAppendTime(ClientBroadcastStream& stream, const IFileConsumer& recorder);
    // Hands the recorder the decoder configurations that the stream has already seen.
    void handCodecSetUp(ClientBroadcastStream& stream, IFileConsumer& recorder);
    // What a stop that is not the stream's close does to the recording's record: its append mark goes,
    // and a record that a rewrite or a merge finishes is marked stopped until then.
    static void markRecordStopped(RecordIndexManager& index, const IFileConsumer& recorder);

    RecordIndexManager& index_;
    ClientBroadcastStreamManager& registry_;
};
