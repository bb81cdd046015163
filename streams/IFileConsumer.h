#pragma once

#include "media/IConsumer.h"

#include <atomic>
#include <cstdint>
#include <string>

class AudioMessage;
class ClientBroadcastStream;
class NotifyMessage;
class VideoMessage;

// A recorder of a live stream (class names "FileConsumer" and "MP4FileConsumer"). Recording control
// creates it, fills in the fields below, attaches it to its stream (setStream), starts it, hands it the
// codec set-up the stream has already seen and subscribes it; the stream then pushes every message to it
// like to any consumer. When the recording ends the stream detaches it (setStream with null) and hands
// it to the registry's recorder book, whose thread calls stop and deletes it once `finished` is set.
// Like every consumer it is listed by one stream at a time, and it leaves that stream
// (ClientBroadcastStream::leaveAnyStream) before it is handed to the recorder book for deletion.
class IFileConsumer : public IConsumer {
public:
    ConsumerKind consumerKind() const override { return ConsumerKind::kRecorder; }
    // Finishes the file; may start background work (closing, re-indexing, conversion) that sets
    // `finished` when done. Called by the registry's recorder thread under its record mutex: it must
    // neither block for long nor call back into the recorder book.
    virtual void stop() = 0;
    // The decoder configurations and the metadata the stream had before the recorder joined; the
    // messages stay the caller's (a recorder copies what it keeps).
    virtual void setAudioConfig(AudioMessage* message) = 0;
    virtual void setVideoConfig(VideoMessage* message) = 0;
    virtual void setMetaData(NotifyMessage* message) = 0;
    // The stream the recorder is attached to (not owned); null detaches it. Called by the thread that
    // starts or stops the recording, never during a delivery.
    virtual void setStream(ClientBroadcastStream* attached) { stream = attached; }
    // Opens the file; failures are the recorder's own (logged; it then records nothing).
    virtual void start() = 0;
    // The file being written.
    virtual std::string getFileName() const = 0;

    std::string recordId;
    std::string appName;
    std::string streamName;
    std::string filePath;
    std::atomic<uint8_t> closing{0};   // set by StopRecording when the stream itself is closing
    bool playback = false;
    std::atomic<bool> finished{true};  // false while stop works; the registry deletes it only when true
    std::atomic<ClientBroadcastStream*> stream{nullptr};
};
