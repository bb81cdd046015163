/*
 * Makes the server's stream outputs: push engines and output streams are created here as new
 * objects, while TS engines come from the delegate passed in.
 */
#include "streams/StreamOutputFactory.h"

#include "streams/OutputBroadcastStream.h"
#include "streams/PushEngine.h"

IPushEngine* StreamOutputFactory::createPushEngine(ClientBroadcastStream& source, const std::string& url) {
    return new PushEngine(source, url);
}

ClientBroadcastStream* StreamOutputFactory::createOutputStream(const StreamOutputEntry& entry) {
    return new OutputBroadcastStream(entry.settingsJson);
}

ITsEngine* StreamOutputFactory::createTsEngine(ClientBroadcastStream& source) {
    // With no delegate this returns null, so no TS engine is made.
    return m_tsEngines != nullptr ? m_tsEngines->createTsEngine(source) : nullptr;
}
