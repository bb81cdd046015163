#pragma once

#include "streams/MessageInput.h"

#include <memory>

class ITagReader;
class PlayItem;

// Turns a media file into RTMP messages: the source behind MessageInput for on-demand play, the mock
// broadcast and other file players. The reader is chosen by the file name's ending: the FLV reader for
// ".flv" and ".ada" (any case), the MP4 reader for everything else. It opens on the first pull or seek,
// so that the thread that reads the file (a disk thread, never an event loop nor a pacing thread) also
// pays for opening and indexing it, and its destruction closes the file: its owners let go of it there
// too (closedOnDisk).
//
// Used by one thread at a time.
class VodFileProvider : public IVodMessageSource {
public:
    // The item (not owned) must outlive the provider; its path names the file, its generateMetadata is
    // taken now, and the reader's file counts with its client.
    explicit VodFileProvider(PlayItem* item);
    ~VodFileProvider() override;
    VodFileProvider(const VodFileProvider&) = delete;
    VodFileProvider& operator=(const VodFileProvider&) = delete;

    // The next tag as an audio, video or notify message in a new envelope (owned by the caller), stamped
    // with the tag's time; null at the end of the file and at a tag of any other type.
    RTMPMessage* nextMessage() override;
    // The reader's seek; the time reached in milliseconds.
    int seek(int milliseconds) override;

private:
    void openReader();

    std::unique_ptr<ITagReader> reader_;
    PlayItem* item_;
    bool generateMetaData_;
    bool opened_ = false;
};
