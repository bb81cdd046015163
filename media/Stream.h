#pragma once

#include "media/IPlayEngine.h"
#include "media/PlayItem.h"

#include <functional>
#include <memory>

class RTMPConnection;
class Stream;

// Makes the play engine of a play-side stream; installed by the RTMP connection that creates the
// stream, which knows the engine's kind.
using PlayEngineFactory = std::function<std::unique_ptr<IPlayEngine>(Stream& stream)>;

// The base of every stream object. A play-side stream of an RTMP client is a plain Stream: it owns one
// play engine and one play item and forwards the client's play, seek, pause and resume to the engine.
// The connection uses it in this order: construct, setConnection, setStreamId, setPlayItem, start,
// play, then seek, pause and resume as the client asks, close or delete when the client is done.
// Not locked: one thread at a time.
class Stream {
public:
    Stream();
    explicit Stream(PlayEngineFactory engineFactory);

    virtual const char* getClassName() const { return "Stream"; }
    // Closes and deletes the play engine; may be called more than once.
    virtual void close();
    // Closes the stream (this class's own close) and deletes the play item.
    virtual ~Stream();

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void setStreamId(int streamId) { streamId_ = streamId; }
    int getStreamId() const { return streamId_; }
    // Not owned: the connection outlives its streams.
    void setConnection(RTMPConnection* connection) { connection_ = connection; }
    RTMPConnection* getConnection() const { return connection_; }
    // Takes ownership of the item. A running engine first stops the play of the item it replaces.
    void setPlayItem(PlayItem* playItem);
    PlayItem* getPlayItem() const { return playItem_.get(); }

    // Creates and starts the play engine unless the stream has one (or has no engine factory).
    void start();
    // Refused without a play item or an engine; otherwise the engine's Play.
    PlayStart play(PlayAnswer later = nullptr);
    void seek(int milliseconds);
    void pause();
    void resume(int milliseconds);

private:
    int streamId_ = 0;
    PlayEngineFactory engineFactory_;
    std::unique_ptr<IPlayEngine> playEngine_;
    std::unique_ptr<PlayItem> playItem_;
    RTMPConnection* connection_ = nullptr;
};
