/*
 * Drives one play-side stream. The stream builds its engine through the factory on start, forwards
 * play and transport calls to it, and closes it on close or destruction. Every forwarding call
 * does nothing while no engine exists.
 */
#include "media/Stream.h"

#include "common/Log.h"

Stream::Stream() = default;

Stream::Stream(PlayEngineFactory engineFactory) : engineFactory_(std::move(engineFactory)) {}

Stream::~Stream() {
    logDebug("delete Stream %p id %d", static_cast<void*>(this), streamId_);
    // Named explicitly so this class's close runs; a virtual call from a destructor would not
    // reach a subclass override anyway.
    Stream::close();
}

void Stream::close() {
    // With no engine there is nothing to close, which makes repeated close calls harmless.
    if (!playEngine_) return;
    // The engine is closed before it is deleted so it can shut down its work first.
    playEngine_->Close();
    playEngine_.reset();
}

void Stream::setPlayItem(PlayItem* playItem) {
    if (playItem == playItem_.get()) return;
    // The engine may still read the item it plays (a file's sender thread): that play ends first.
    if (playEngine_ && playItem_) playEngine_->Stop();
    playItem_.reset(playItem);
}

void Stream::start() {
    // A second start keeps the engine already running.
    if (playEngine_) return;
    if (!engineFactory_) {
        logWarn("Stream %d has no play engine to start", streamId_);
        return;
    }
    // The factory receives this stream. A null result leaves the stream without an engine, so play
    // is refused.
    playEngine_ = engineFactory_(*this);
    if (playEngine_) playEngine_->start();
}

PlayStart Stream::play(PlayAnswer later) {
    if (!playItem_ || !playEngine_) return PlayStart::kRefused;
    return playEngine_->Play(std::move(later));
}

void Stream::seek(int milliseconds) {
    if (playEngine_) playEngine_->Seek(milliseconds);
}

void Stream::pause() {
    if (playEngine_) playEngine_->Pause();
}

void Stream::resume(int milliseconds) {
    if (playEngine_) playEngine_->Resume(milliseconds);
}
