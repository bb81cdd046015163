#pragma once

#include "media/IConsumer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class AudioMessage;
class ClientBroadcastStream;
class NotifyMessage;
class VideoMessage;

// A recorder of a live stream (class names "FileConsumer" and "MP4FileConsumer"). Recording control
// creates it, fills in the fields below, attaches it to its stream (setStream), starts it, hands it the
// codec set-up the stream has already seen and subscribes it; the stream then pushes every message to it
// like to any consumer. When the recording ends the stream detaches it (setStream with null) and hands
// it to the registry's recorder book, whose thread calls stop and deletes it once it has finished.
// Like every consumer it is listed by one stream at a time, and it leaves that stream
// (ClientBroadcastStream::leaveAnyStream) before it is handed to the recorder book for deletion.
class IFileConsumer : public IConsumer {
public:
    ConsumerKind consumerKind() const override { return ConsumerKind::kRecorder; }
    // Finishes the file; may start background work (closing, re-indexing, conversion) that calls
    // markFinished when done. Called by the registry's recorder thread under its record mutex: it must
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

    // False from markFinishing until markFinished: stop's work is still running, and the recorder may
    // not be deleted yet. Safe from any thread.
    bool isFinished() const { return finished_.load(); }
    // Called by stop before it starts work that ends later.
    void markFinishing() { finished_ = false; }
    // Called when stop's work is done, on whichever thread did it; from then on the recorder may be
    // deleted, so the caller touches it no more. Runs the finish notice.
    void markFinished() {
        // Taken first: once finished_ is set the recorder may be deleted under this call.
        const std::function<void()> notice = finishNotice_;
        finished_ = true;
        if (notice) notice();
    }
    // What markFinished tells (the recorder book's thread, which then deletes the recorder instead of
    // looking again and again). Set before stop is called; may be empty.
    void setFinishNotice(std::function<void()> notice) { finishNotice_ = std::move(notice); }

    std::string recordId;
    std::string appName;
    std::string streamName;
    std::string filePath;
    std::atomic<uint8_t> closing{0};   // set by StopRecording when the stream itself is closing
    bool playback = false;
    std::atomic<ClientBroadcastStream*> stream{nullptr};

private:
    std::atomic<bool> finished_{true};
    std::function<void()> finishNotice_;
};
