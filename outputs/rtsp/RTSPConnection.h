#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/HttpDeliveryLine.h"
#include "netlib/BaseObject.h"
#include "netlib/SessionRef.h"
#include "outputs/rtsp/RTSPPacket.h"
#include "outputs/rtsp/RtpMediaSetup.h"
#include "outputs/rtsp/RtspTransport.h"
#include "server/stats/ClientUserInfo.h"

class ClientBroadcastStream;
class IoSession;
class RtspPlayEngine;
class VodMockBroadcastStream;

// One RTSP client connection, kept in the session attribute "rtsp.conn": the methods a player uses
// (OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER) for a live channel
// (rtsp://host/app/stream) or a file of a VOD application (rtsp://host/app/file.flv or .mp4, also in
// sub-folders: rtsp://host/app/sub/file.mp4).
//
// Requests are handled one after the other on the connection's line (HttpDeliveryLine, on the shared
// pools), never on the I/O worker: DESCRIBE, which may start a channel on demand and wait for its first
// media, runs on the blocking pool. Only the tracks a SETUP
// names (by its URL's last segment, the SDP's control "audio" or "video") are sent. PLAY and PAUSE
// need a session (454), PLAY a successful DESCRIBE (455). A channel with single sign-on needs a valid
// "token" query parameter at DESCRIBE (401).
//
// A file played to its end ends the play: an RTCP BYE per track, then what TEARDOWN does; the
// connection stays for the player's TEARDOWN.
//
// Life: close (the session ended) drops the requests not started, then, once the request in progress
// is done, takes the play engine off its stream, stops and closes a file's stream (cancelling its
// pacing, which may still post the end of the file to the line) and hands the connection to deferred
// deletion.
class RTSPConnection : public BaseObject {
public:
    static constexpr const char* kAttribute = "rtsp.conn";
    static constexpr const char* kMethods = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER";
    // How long DESCRIBE waits for the first media of a channel it started.
    static constexpr int kFirstMediaWaitMs = 2000;

    explicit RTSPConnection(IoSession* session);
    ~RTSPConnection() override;
    RTSPConnection(const RTSPConnection&) = delete;
    RTSPConnection& operator=(const RTSPConnection&) = delete;

    const char* getClassName() const override { return "RTSPConnection"; }

    // The session's I/O worker: queues the request on the connection's line.
    void post(std::unique_ptr<RTSPPacket> packet);
    // The thread that ends the session, once.
    void close();
    // The server stops: on the connection's line, a play ends as a file's end ends it (an RTCP BYE per
    // track), and the session is closed once that has been sent; `hold` is kept until then, or let go
    // of with the task when the connection closes first. From the stopping thread (the line's post
    // is locked).
    void endPlayAtStop(std::shared_ptr<void> hold);

private:
    void handleRequest(const RTSPPacket& packet);
    void handleOptions();
    void handleDescribe(const RTSPPacket& packet);
    void handleSetup(const RTSPPacket& packet);
    void handlePlay();
    void handlePause();
    void handleDefault();
    // The file of play `generation` was played to its end: the player is told (RTCP BYE) and the play
    // ends as at TEARDOWN; nothing when a later PLAY or DESCRIBE has started over since.
    void finishFilePlay(uint64_t generation);

    bool describeFile(const std::string& path);
    // The registered stream with media (or the preset stream), starting the channel when it is
    // configured; null when none comes within the wait.
    ClientBroadcastStream* findLiveStream();
    // `what` ("vod app", "channel") and `file` name the setting that asked, for the refusal's log line.
    bool tokenAccepted(bool sso, const RTSPPacket& packet, const char* what, const char* file) const;
    // Ends what DESCRIBE or PLAY set going: the engine leaves its stream and is deleted, a file's stream
    // stops and goes to deferred deletion, the statistics record ends.
    void stopPlaying();
    void releaseFileStream();
    void ensureClientSession();

    void sendText(const std::string& text);
    void sendStatus(const std::string& status);
    void sendStatusWithSession(const std::string& status);
    std::string dateLine() const;
    std::string localAddress() const;

    const SessionRef m_session;  // held until the connection is deleted: its line may outlive the session
    HttpDeliveryLine m_line;
    std::atomic<bool> m_closed{false};

    // The line's state.
    std::string m_cseq;
    std::string m_app;
    std::string m_name;
    std::string m_url;
    bool m_described = false;
    bool m_fileMode = false;
    VodMockBroadcastStream* m_fileStream = nullptr;  // owned until handed to deferred deletion
    RtpMediaSetup m_setup;
    bool m_hasClientSession = false;
    uint32_t m_sessionId = 0;
    RtspTransport::Mode m_mode = RtspTransport::kUdp;
    struct TrackTransport {
        bool setUp = false;
        int rtpPort = 0;
        int rtcpPort = 0;
        int channel = -1;
    };
    TrackTransport m_video;
    TrackTransport m_audio;
    std::unique_ptr<RtspPlayEngine> m_engine;
    uint64_t m_playGeneration = 0;  // counts the file plays started
    ClientUserInfo m_record;
    bool m_recorded = false;
};
