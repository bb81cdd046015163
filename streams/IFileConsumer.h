#pragma once

#include "media/IConsumer.h"

#include <atomic>
#include <cstdint>
#include <string>

// A recorder of a live stream (class names "FileConsumer" and "MP4FileConsumer"), as the stream's
// recording monitor and the registry's recorder book use it. The recorders themselves come with the
// recording subsystem. Like every consumer it is listed by one stream at a time, and it leaves that
// stream (ClientBroadcastStream::leaveAnyStream) before it is handed to the recorder book for deletion.
class IFileConsumer : public IConsumer {
public:
    // Finishes the file; may start background work (re-indexing, conversion) that sets `finished` when
    // done. Called by the registry's recorder thread under its record mutex: it must not call back into
    // the recorder book.
    virtual void stop() = 0;
    // The file being written.
    virtual std::string getFileName() const = 0;

    std::string recordId;
    std::string appName;
    std::string streamName;
    std::string filePath;
    std::atomic<uint8_t> closing{0};   // set by StopRecording when the stream itself is closing
    bool playback = false;
    std::atomic<bool> finished{true};  // false while stop works; the registry deletes it only when true
};
