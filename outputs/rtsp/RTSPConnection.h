#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/HttpDeliveryLine.h"
#include "netlib/BaseObject.h"
#include "netlib/ReceiveBacklog.h"
#include "netlib/SessionRef.h"
#include "outputs/rtsp/RTSPPacket.h"
#include "outputs/rtsp/RtpMediaSetup.h"
#include "outputs/rtsp/RtspTransport.h"
#include "outputs/rtsp/RtspVodFile.h"
#include "server/stats/ClientUserInfo.h"

class ClientBroadcastStream;
class IoSession;
class RtspPlayEngine;
class ClientFiles;
class VodMockBroadcastStream;

// One RTSP client connection, kept in the session attribute "rtsp.conn": the methods a player uses
// (OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER) for a live channel
// (rtsp://host/app/stream) or a file of a VOD application (rtsp://host/app/file.flv or .mp4, also in
// sub-folders: rtsp://host/app/sub/file.mp4).
//
// Requests are handled one after the other on the connection's line (HttpDeliveryLine, on the shared
// pools), never on the event loop, and none of them holds a thread while it waits: DESCRIBE looks for a
// file of a VOD application, and opens and preloads it, as calls on the disk threads named by the file
// (a disk that does not answer holds only that request, and this connection's later ones behind it, until
// the disk threads give it up: then it is answered "503 Service Unavailable" and the connection closes),
// asks the sign-on service as a job of the blocking pool (a full pool's queue answers "503 Service
// Unavailable"), has a channel's stream made on demand by a job whose end resumes the line, and looks for
// that stream's tracks on the line's timer. Whatever the
// client pipelines, the connection holds at most kMaxQueuedRequests requests or kMaxQueuedBytes of them
// unanswered, and one read of bytes: beyond that its socket is not read, and the requests of the bytes
// it read are not framed, until the line has caught up. Only the tracks a SETUP
// names (by its URL's last segment, the SDP's control "audio" or "video") are sent, over UDP to an IPv4
// or IPv6 player alike; a SETUP whose transport cannot reach the player (a raw form, UDP without a
// client port) is answered "461 Unsupported Transport". PLAY and PAUSE
// need a session (454), PLAY a successful DESCRIBE (455). A channel with single sign-on needs a valid
// "token" query parameter at DESCRIBE (401).
//
// A file played to its end ends the play: an RTCP BYE per track, then what TEARDOWN does; the
// connection stays for the player's TEARDOWN. A file whose disk does not answer a read of the play within
// the disk threads' give-up time ends the session.
//
// Life: the session's attribute owns the connection until the session ends. close (the session ended)
// drops the requests not started, then, once the request in progress is done, takes the play engine off
// its stream, stops, closes and frees a file's stream (stopping its pacing without waiting for a step in
// progress, which then hands nothing on) and frees the connection: its line's steps, the last that reach
// it, have ended. The server's stop reaches it through the session under the handler lock
// (RtspIoHandler), which the session's end takes to remove it.
class RTSPConnection : public BaseObject {
public:
    static constexpr const char* kAttribute = "rtsp.conn";
    static constexpr const char* kMethods = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER";
    // What one connection may have read and not answered (the request being served included).
    static constexpr int kMaxQueuedRequests = 8;
    static constexpr int64_t kMaxQueuedBytes = 64 * 1024;
    // How long DESCRIBE waits for the first media of a channel it started, and how often it looks.
    static constexpr int kFirstMediaWaitMs = 2000;
    static constexpr int kFirstMediaLookMs = 100;

    explicit RTSPConnection(IoSession* session);
    ~RTSPConnection() override;
    RTSPConnection(const RTSPConnection&) = delete;
    RTSPConnection& operator=(const RTSPConnection&) = delete;

    const char* getClassName() const override { return "RTSPConnection"; }
    // The connections allocated now in the process. Any thread.
    static int allocatedCount() { return s_allocated.load(std::memory_order_relaxed); }

    // The session's event loop: queues the request on the connection's line.
    void post(std::unique_ptr<RTSPPacket> packet);
    // The requests read and not answered (kMaxQueuedRequests, kMaxQueuedBytes): the decoder asks it
    // before it frames each request (ReceiveBacklog's decoder side).
    ReceiveBacklog& backlog() { return m_backlog; }
    // The thread that ends the session, once.
    void close();
    // The server stops: on the connection's line, a play ends as a file's end ends it (an RTCP BYE per
    // track), and the session is closed once that has been sent; `hold` is kept until then, or let go
    // of with the task when the connection closes first. From the stopping thread (the line's post
    // is locked).
    void endPlayAtStop(std::shared_ptr<void> hold);

private:
    // Gives the request's share of the backlog back once the last step that holds it has gone.
    class Answered;

    void handleRequest(const RTSPPacket& packet);
    // Runs one step of a request as handleRequest does: nothing once the connection closed, and an
    // exception answers "400 Bad Request".
    void guarded(const std::string& method, const std::function<void()>& step);
    void handleOptions();

    // ---- DESCRIBE (RTSPConnectionDescribe.cpp), steps on the line ----
    // Finds what the URL names (a file is looked for on the disk threads) before describeFound.
    void handleDescribe(const std::shared_ptr<RTSPPacket>& packet, const std::shared_ptr<Answered>& answered);
    // What the URL names (`file`, or nothing for a live channel): its sign-on is checked (a job of the
    // blocking pool) before it is described.
    void describeFound(const std::shared_ptr<RTSPPacket>& packet, const std::optional<RtspVodFile>& file,
                       const std::shared_ptr<Answered>& answered);
    // The file (`filePath`, or "" for a live channel) after its sign-on: a file is opened and preloaded on
    // the disk threads.
    void describeSignedOn(const std::string& filePath, const std::shared_ptr<Answered>& answered);
    // Next on the line: `job` on the disk threads, as a call on the file or folder `name` (nothing once the
    // connection has closed), then `then` on the line. Both belong to the DESCRIBE: an exception of either
    // answers "400 Bad Request", as guarded does. A job its disk does not answer in time is given up for
    // refuseDiskNotAnswering.
    void describeAfterDiskJob(std::string name, std::function<void()> job, std::function<void()> then);
    // A live channel: its stream once it knows its tracks, the channel started on demand, or 404.
    void describeLive(const std::shared_ptr<Answered>& answered);
    // The channel's stream has just started or has not shown all its tracks yet (nor, of H.264 announced
    // without them, its parameter sets): they are looked for on the line's timer, up to kFirstMediaWaitMs
    // (a pull's wait for media) or until an attempt of the channel's pull fails, then answerLive with what
    // the stream has.
    void waitForTracks(const std::shared_ptr<Answered>& answered);
    // The DESCRIBE has waited `waitedMs` and the stream's video still lacks its parameter sets: a WARN
    // that the description leaves it out.
    void sayVideoLeftOut(int64_t waitedMs);
    // The stream found for a live channel (null: "404 Stream Not Found").
    void answerLive(ClientBroadcastStream* stream);
    // The 200 reply with the session description of m_setup.
    void answerDescribe(double duration);
    // "401 Unauthorized", logged with what the token was ("no", "an invalid") and the setting that asks.
    void refuseToken(const char* token, const char* what, const char* file);
    // The blocking pool's queue is full: "503 Service Unavailable" (logged at most once a second).
    void refuseBusy();
    // The disk of the file has not taken up a step of the DESCRIBE in time: "503 Service Unavailable" with
    // Retry-After, and the connection closes once it has gone (what the held job answers later is dropped).
    void refuseDiskNotAnswering();
    void handleSetup(const RTSPPacket& packet);
    void handlePlay();
    void handlePause();
    void handleDefault();
    // The file of play `generation` was played to its end: the player is told (RTCP BYE) and the play
    // ends as at TEARDOWN; nothing when a later PLAY or DESCRIBE has started over since.
    void finishFilePlay(uint64_t generation);

    // Opens and preloads the file's stream, whose readers count with `client`, and says its tracks in
    // `setup`. Reads the file: on the disk threads, in a job of the line that touches nothing of the
    // connection.
    static std::unique_ptr<VodMockBroadcastStream> openFileStream(const std::string& path,
                                                                  std::shared_ptr<ClientFiles> client,
                                                                  RtpMediaSetup* setup);
    // The registered stream with media, or the preset stream, held while the step that asked uses it;
    // null when neither is there.
    std::shared_ptr<ClientBroadcastStream> playableStream() const;
    // Ends what DESCRIBE or PLAY set going: the engine leaves its stream and is deleted, a file's stream
    // stops, the statistics record ends.
    void stopPlaying();
    void releaseFileStream();
    void ensureClientSession();

    void sendText(const std::string& text);
    void sendStatus(const std::string& status);
    void sendStatusWithSession(const std::string& status);
    std::string dateLine() const;
    std::string localAddress() const;

    static std::atomic<int> s_allocated;
    const SessionRef m_session;  // held until the connection is deleted: its line may outlive the session
    // The player's address, read as the connection is taken on (UDP media goes there).
    const sockaddr_storage m_peer;
    ReceiveBacklog m_backlog;
    HttpDeliveryLine m_line;
    std::atomic<bool> m_closed{false};

    // The line's state. A job the line runs on the disk threads leaves it to the step that follows it: the
    // answer of a job its disk does not answer in time (refuseDiskNotAnswering) runs while the job still does.
    std::string m_cseq;
    std::string m_app;
    std::string m_name;
    std::string m_url;
    bool m_described = false;
    bool m_fileMode = false;
    std::unique_ptr<VodMockBroadcastStream> m_fileStream;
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
