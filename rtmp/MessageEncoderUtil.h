#pragma once

class BytesReadMessage;
class ChunkSizeMessage;
class ClientBWMessage;
class InvokeMessage;
class IoBuffer;
class PingMessage;
class ServerBWMessage;

// Body writers of the RTMP control and command messages; each returns a new buffer owned by the caller.
class MessageEncoderUtil {
public:
    static IoBuffer* encodePing(PingMessage* message);
    static IoBuffer* encodeChunkSize(ChunkSizeMessage* message);
    static IoBuffer* encodeBytesRead(BytesReadMessage* message);
    static IoBuffer* encodeClientBW(ClientBWMessage* message);
    static IoBuffer* encodeServerBW(ServerBWMessage* message);
    // The AMF0 command: name, transaction id, command object (or null), then the result or arguments.
    static IoBuffer* encodeInvoke(InvokeMessage* message);
};
