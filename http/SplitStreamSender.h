#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include "http/HttpDeliveryLine.h"
#include "http/SplitFilePlan.h"

class ClientFiles;
class HttpConnection;

// The FLV stream that every split delivery composes from the pieces of a split folder, sent through
// one connection on its delivery line: the reply head, the rebuilt onMetaData or the head of a
// delivery that starts at a time, and the pieces' audio and video tags, re-stamped onto one timeline
// and paced. The reply has no length: it says "Connection: close", and finish() closes the connection
// once what was queued has gone out.
//
// The head parts go out at once: sendMetaData and sendSeekHead read their piece, so they run on the disk
// threads (a step of the line run there, as a call in the split folder). A piece goes out as steps on
// the connection's line, each run on the disk threads as a call on the piece (a tag waits for its
// time, and for the tags before it to leave for the send queue, without holding a thread); a step its disk
// does not answer within the disk threads' give-up time closes the connection (HttpConnection::stepOnDisk).
// The reader of each piece counts its file with the connection's client from its open to its close
// (ClientFileCharge). The sender is shared by the steps it schedules.
class SplitStreamSender : public std::enable_shared_from_this<SplitStreamSender> {
public:
    explicit SplitStreamSender(HttpConnection& connection) : m_connection(connection) {}

    // "200 OK", Video/x-flv, no length.
    void sendHead();
    // The FLV header and an onMetaData made of the generated one of `firstPiece` (codec ids) with the
    // given key frames, "duration" in whole seconds and "canSeekToEnd"; starts the pacing at 1000 ms.
    void sendMetaData(const std::string& firstPiece, const std::vector<AnnouncedKeyFrame>& keyFrames,
                      int64_t durationMs);
    // The head of a delivery that starts at a time: the FLV header and the video and audio
    // configurations of `firstPiece`, whose decoder side files are made when missing.
    void sendSeekHead(const std::string& firstPiece);

    // Next on the line: every audio and video tag of the piece, stamped with its timestamp + offset
    // (none: the offset that the forward before left, 0 for the first). With `skipLimitMs`, from the
    // piece's first video key frame stamped later than that on (audio before it is dropped).
    // The offset a forward leaves for the piece that follows is the highest forwarded timestamp + 5 (a
    // piece's last tag in file order is not always its latest: its audio may run past its last
    // picture), or offset + 5 when none went out. An offset below what the forward before left (an
    // index's start is the piece before's latest time itself) is raised to it: a piece that began at
    // its predecessor's latest time would repeat that time, and players then step the audio back by a
    // frame.
    void forwardPiece(const std::string& piece, std::optional<uint32_t> offset,
                      std::optional<int64_t> skipLimitMs = std::nullopt);

    // Next on the line: the end of the reply; the connection closes once what was queued has gone out.
    void finish();
    bool closed() const;

private:
    struct Piece;
    // Whose files the readers of the pieces count with: the connection's client.
    std::shared_ptr<ClientFiles> clientFiles() const;
    // One step of a piece: the tags whose time has come, as far as the send queue takes them.
    HttpDeliveryLine::Next forwardSome(Piece& piece);

    HttpConnection& m_connection;
    std::optional<uint32_t> m_followingOffset;  // what the last forward left
};
