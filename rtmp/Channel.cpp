/*
 * Turns messages into Packets whose Header carries the channel's chunk stream id, the stream id
 * that the connection reports, and the message's type and time. The Packets go to the
 * ChannelConnection. write and writeShared first check that the channel's stream still exists;
 * writeWithStreamId and sendStatus do not. Also holds ChannelConnection's default
 * writeSharedMedia.
 */
#include "rtmp/Channel.h"

#include "common/Log.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/MediaMessages.h"
#include "media/StatusObject.h"
#include "media/StringObject.h"
#include "rtmp/ChannelConnection.h"
#include "rtmp/Header.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/Packet.h"

void Channel::write(BaseMessage* message) {
    int streamId = connection_->getStreamIdOfChannel(id_);
    // Chunk streams below 4 go out even with no stream, on stream id 0. For example, id 3 with -1
    // is written with 0.
    if (id_ < 4 || streamId >= 0) {
        writeWithStreamId(message, streamId < 0 ? 0 : streamId);
        return;
    }
    // Ownership was taken, so a message that cannot be written is deleted here.
    delete message;
    logWarn("Stream doesn't exist any longer");
}

void Channel::writeShared(PayloadMessage* message, int timestamp) {
    int streamId = connection_->getStreamIdOfChannel(id_);
    if (id_ >= 4 && streamId < 0) {
        logWarn("Stream doesn't exist any longer");
        return;
    }
    // One header per thread, filled for each message: no allocation and no construction per message.
    thread_local Header header;
    header.channelId = id_;
    header.setTimer(timestamp);
    header.streamId = streamId < 0 ? 0 : streamId;
    header.dataType = message->getDataType();
    header.size = 0;
    header.timestampField = 0;
    header.extendedTimestamp = false;
    connection_->writeSharedMedia(header, message);
}

void ChannelConnection::writeSharedMedia(Header& header, PayloadMessage* message) {
    PayloadMessage* copy = sharingPayloadOf(*message);
    // setTimer cleared the delta, so time() is the timestamp passed to writeShared.
    copy->setTimestamp(header.time());
    write(new Packet(header, copy));
}

void Channel::writeWithStreamId(BaseMessage* message, int streamId) {
    Header header;
    header.channelId = id_;
    header.setTimer(message->getTimestamp());
    header.streamId = streamId;
    header.dataType = message->getDataType();
    connection_->write(new Packet(header, message));
}

void Channel::sendStatus(CustomSerializable& status) {
    Call call;
    call.setServiceMethodName("onStatus");
    // A clone is passed because the call deletes its arguments, while `status` stays the caller's.
    call.setArguments({status.clone()});
    InvokeMessage* invoke = new InvokeMessage();
    invoke->setTransactionId(1);
    invoke->setCall(call);
    writeWithStreamId(invoke, connection_->getStreamIdForChannel(id_));
}
