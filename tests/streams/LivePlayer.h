#pragma once

#include "media/PlayItem.h"
#include "media/Stream.h"
#include "streams/PlayEngine.h"
#include "tests/streams/FakePlayConnection.h"

#include <memory>
#include <string>

// An RTMP player of the live channel "live/<name>" as the RTMP session makes one: a play-side stream
// that owns a play engine writing to a fake connection. play() is a "play" command on it; the engine is
// closed (and freed once no task of it holds it) when the player is destroyed.
class LivePlayer {
public:
    explicit LivePlayer(const PlayEngine::Timings& timings = PlayEngine::Timings()) {
        m_stream = std::make_unique<Stream>([this, timings](Stream& owner) {
            m_engine = new PlayEngine(owner, &m_connection);
            m_engine->setTimings(timings);
            return std::unique_ptr<IPlayEngine>(new PlayEngineHolder(m_engine));
        });
        m_stream->setStreamId(2);
        m_stream->start();
    }

    PlayStart play(const std::string& name) {
        auto* item = new PlayItem();
        item->type = 2;
        item->name = name;
        m_stream->setPlayItem(item);
        return m_stream->play([](PlayOutcome) {});
    }
    PlayEngine* engine() const { return m_engine; }
    FakePlayConnection& connection() { return m_connection; }
    // The last status event the client got ("onStatus:<code>"), or "".
    std::string lastStatus() {
        std::string last;
        for (const Written& item : m_connection.written()) {
            if (item.name.rfind("onStatus:", 0) == 0) last = item.name;
        }
        return last;
    }

private:
    FakePlayConnection m_connection;
    PlayEngine* m_engine = nullptr;
    std::unique_ptr<Stream> m_stream;  // before the connection goes: it closes the engine
};
