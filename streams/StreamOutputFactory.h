#pragma once

#include "streams/StreamServices.h"

// The output factory of the server: re-publishing engines (PushEngine) and transcoded output streams
// (OutputBroadcastStream) are made here; MPEG-TS engines come from the outputs layer, handed in as
// `tsEngines` (null: none are made). Start-up installs one into the stream services.
class StreamOutputFactory : public IStreamOutputFactory {
public:
    explicit StreamOutputFactory(IStreamOutputFactory* tsEngines = nullptr) : m_tsEngines(tsEngines) {}

    IPushEngine* createPushEngine(ClientBroadcastStream& source, const std::string& url) override;
    ClientBroadcastStream* createOutputStream(const StreamOutputEntry& entry) override;
    ITsEngine* createTsEngine(ClientBroadcastStream& source) override;

private:
    IStreamOutputFactory* const m_tsEngines;  // not owned
};
