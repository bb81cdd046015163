#pragma once

#include "streams/StreamServices.h"

#include <string>

class ClientBroadcastStreamManager;
class IFileConsumer;
class LiveInfo;
class RecordIndexManager;

// StartRecording and StopRecording of a live stream: whether the channel may record, the file's name,
// the recorder and its settings, its record in the record index and its place in the registry's
// recorder book, and the stream's recording state (m_recordStatus).
//
// File names: a name that starts with '/' is a full path (a record's file that is continued), taken only
// when it lies inside the channel's data folder; any other name is a file under the channel's dated
// folder (data folder/year/month/day/), checked with joinOutsideName. The extension (".flv", ".mp4")
// comes from the channel's format.
//
// Both hold the stream's recording mutex, which the recording monitor also holds across its pass, so that
// one caller at a time decides a recording's start or stop. Both read or write the record index, so
// they must not run on an event loop.
class RecordingControl : public IRecordingControl {
public:
    // Neither is owned.
    RecordingControl(RecordIndexManager& index, ClientBroadcastStreamManager& registry);

    std::string startRecording(ClientBroadcastStream& stream, const std::string& fileName) override;
    void stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) override;

private:
    // The file path without extension for the name, or "" when the name is refused.
    std::string basePath(ClientBroadcastStream& stream, const std::string& name);
    // Plans the merge of a closing stream's MP4 recording for when its append time has passed.
    void finishAfterAppendTime(ClientBroadcastStream& stream, const IFileConsumer& recorder);
    // Hands the recorder the decoder configurations that the stream has already seen.
    void handCodecSetUp(ClientBroadcastStream& stream, IFileConsumer& recorder);
    // What a stop that is not the stream's close does to the recording's record: its append mark goes,
    // and a record that a rewrite or a merge finishes is marked stopped until then.
    static void markRecordStopped(RecordIndexManager& index, const IFileConsumer& recorder);

    RecordIndexManager& index_;
    ClientBroadcastStreamManager& registry_;
};
