#pragma once

#include "media/IConsumer.h"

#include <string>

class TsClient;

// The MPEG-TS engine of one live stream: a consumer of the stream that muxes it once for all its
// MPEG-TS outputs, UDP or multicast targets, HLS segment writers and HTTP-TS clients. The stream owns
// it (through its hand-off functions addTsOutput, removeTsOutput, addHttpTsClient, removeHttpTsClient)
// and deletes it once the last client is gone. The engine guards its client lists itself. Once
// removeHttpClient or the engine's destructor has returned, nothing of the engine uses the client any
// more, also not a step of its work still running on another thread: the handler frees the client then.
class ITsEngine : public IConsumer {
public:
    const char* getClassName() const override { return "TsEngine"; }

    // A UDP or multicast target "host:port"; a target the engine already has keeps its existing client.
    virtual void addUdpClient(const std::string& target) = 0;
    // HLS segments and playlist for the stream path "application/name"; likewise once per path.
    virtual void addHlsClient(const std::string& streamPath) = 0;
    virtual void removeAllUdpClients() = 0;
    virtual void removeAllHlsClients() = 0;
    // An HTTP-TS client (not owned here: the HTTP-TS handler keeps it until it calls removeHttpClient).
    virtual void addHttpClient(TsClient* client) = 0;
    virtual void removeHttpClient(TsClient* client) = 0;
    virtual int udpClientCount() = 0;
    virtual int hlsClientCount() = 0;
    // UDP, HLS and HTTP clients together.
    virtual int getClientCount() = 0;
};
