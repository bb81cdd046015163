#pragma once

#include "media/PlayItem.h"

#include <functional>
#include <memory>
#include <string>

class RTMPMessage;

// The source of an on-demand file's messages, as the VOD file provider offers them.
class IVodMessageSource {
public:
    virtual ~IVodMessageSource() = default;
    // The next message of the file (owned by the caller), or null at the end.
    virtual RTMPMessage* nextMessage() = 0;
    // Moves to that time in milliseconds; returns the time reached.
    virtual int seek(int milliseconds) = 0;
};

// Makes the source for a play item; installed by the VOD subsystem.
using VodMessageSourceFactory = std::function<std::unique_ptr<IVodMessageSource>(PlayItem* item)>;

// The pipe from an on-demand file to a play engine or a file-fed stream: pulls the messages of one play
// item. Used by one thread at a time.
class MessageInput {
public:
    // The item is not owned; the source is created for it at once (it opens its file on the first pull).
    MessageInput(PlayItem* item, const VodMessageSourceFactory& sourceFactory);
    virtual ~MessageInput();

    // The next message (owned by the caller), or null at the end of the file or without a source.
    RTMPMessage* pullMessage();
    int seek(int milliseconds);

private:
    std::unique_ptr<IVodMessageSource> m_source;
};

// The play item of a server-side reader of the file at `path` (file-fed, replacement, play-list and
// advert streams): `generateMetadata` false hands out the file's own data tags.
PlayItem filePlayItem(const std::string& path, bool generateMetadata);
