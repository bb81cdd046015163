#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/OwnedCount.h"
#include "netlib/BaseObject.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/SendQueue.h"

class IoBuffer;
class EventLoops;
class IoHandler;
class NioSocketAcceptor;
class OpenedFile;
class SharedBytes;

// How soon what a thread other than the session's loop queues is sent. A reply (a command's answer, an
// HTTP or RTSP reply, a file) leaves at once: the session's loop is woken for it. Live media that a stream
// queues for its players may wait for the port's write merging (NioSocketAcceptor::writeMergeDelayMs), so
// that a player's messages leave together in fewer sends; a reply queued meanwhile takes them along. What
// the session's own loop queues leaves at the end of its round either way.
enum class SendTiming { kAtOnce, kMerged };

// One accepted TCP connection. It carries the protocol's state (two attribute tables) and the send
// queue, whose limits cut off slow readers: more than the acceptor's maxQueuedBytes or more than 2000
// queued buffers closes the session. A queued piece of shared bytes (enqueueShared) counts as one
// buffer of its own header plus slice length in every queue that holds it. A file range
// (writeFileRange) counts as one buffer while it is queued, and its unsent bytes are counted apart
// (getQueuedFileBytes) until they are sent: they hold writers back (canWrite says no until the range
// has nearly gone), but never cut the session off, since the file is read only as the peer takes it
// and holds no memory.
//
// Life: a session is open until something closes it (the peer, the idle sweep, the queue limits,
// close()). Closing only shuts the socket down; its event loop then ends the session exactly
// once (sessionClosed, queue cleared, endLife). Whatever may still use the session after that (a reply
// waiting for another program, a job on a pool, a stream's player) holds it by a SessionRef, and writes
// to a closed session are dropped. The session is freed once it has ended and its last SessionRef has let
// go (EventLoops::freeAfterRound), never before the end of the round of its loop that ended it: the loop
// reaches its sessions by raw pointer (epoll data, its lists), and that round may still name it. Nothing
// waits for a delay, so a flood of short connections keeps no shell of the ones that went.
//
// Threads: write, enqueueWrite, writeFileRange, whenRoomFor, runOnWorker, canWrite, close and the attribute
// calls are safe from any thread.
// The session mutex guards the attribute tables, the send queue and the descriptor; no callback runs
// under it. The handler mutex is never taken by the library: it belongs to the protocol handler.
class IoSession : public BaseObject {
public:
    static constexpr int maxQueuedBuffers = 2000;
    // canWrite says no a little before enqueueWrite would cut the session off.
    static constexpr int canWriteBufferLimit = 1950;

    // Where a readiness event on a loop comes from: a session's socket (its receive side, and its send
    // side while a send waits for room: EPOLLOUT), or a loop's wake descriptor (then `session` is null).
    // A watched descriptor that is no session's is known by its watch's id instead (EventLoops::watch).
    struct IoContext {
        IoSession* session;
        int kind;  // 0 a session's socket, 2 wake
    };

    // The session adopts the connected, non-blocking socket. The acceptor (not owned, never null) gives
    // the byte limit of the send queue and the settings of the sends, which the session runs itself.
    // The session stays on one of the event loops, which runs all its readiness events. `remoteAddress`
    // is the peer's text that replies and statistics carry, `remoteAddressForLog` the one log lines show
    // (common/AddressForLog.h); empty when both are the same, as they are for IPv4.
    IoSession(int socket, NioSocketAcceptor* acceptor, int id, std::string remoteAddress, int localPort,
              std::string remoteAddressForLog = std::string());
    ~IoSession() override;
    IoSession(const IoSession&) = delete;
    IoSession& operator=(const IoSession&) = delete;

    const char* getClassName() const override { return "IoSession"; }
    // The sessions allocated now in the process, ended ones not freed yet included. Any thread.
    static int64_t allocatedCount() { return s_allocated.load(std::memory_order_relaxed); }
    // Counted holders (see SessionRef). Safe from any thread. The last release after endLife frees the
    // session.
    void retain() { m_holders.retain(); }
    void release() {
        if (m_holders.release()) freeShell();
    }
    bool isHeld() const override { return m_holders.held(); }
    // The session has ended (SessionRegistry::closeSession, once): from here on it is freed as soon as no
    // SessionRef holds it (at once when none does), and nobody may use it without one.
    void endLife() {
        if (m_holders.ownerLetsGo()) freeShell();
    }

    // The reply being produced waits for something (another program, a piece being cut) up to that
    // millisecond tick: until then the idle sweep leaves the session open. 0 ends the wait. Both count
    // as activity, so the idle limit runs again from the end of a wait. Any thread. The activity is noted
    // before the wait changes, and the sweep reads the wait before the activity (release, then acquire):
    // a sweep that sees a wait ended sees the activity of its end too, and never finds a session quiet
    // since before its wait and waiting for nothing.
    void keepOpenUntil(int64_t tickMs) {
        touch();
        m_keepOpenUntil.store(tickMs, std::memory_order_release);
    }
    int64_t keepOpenUntilTick() const { return m_keepOpenUntil.load(std::memory_order_acquire); }

    // A request of the peer was read and is not answered yet (ReceiveBacklog counts them): a session with
    // one in progress is not idle when its port looks for one to close in favour of a newcomer. The answer
    // to the last one counts as the session's latest activity (SessionRegistry::noteActivity). Any thread.
    void requestStarted() { m_requestsInProgress.fetch_add(1, std::memory_order_relaxed); }
    void requestAnswered();
    bool hasRequestInProgress() const { return m_requestsInProgress.load(std::memory_order_relaxed) > 0; }

    // Stops reading the socket (the protocol has as much queued work as it takes per connection) until
    // resumeReceive. The peer's end (or an error) while paused ends the session. Both are safe from any thread.
    void pauseReceive();
    void resumeReceive();
    bool isReceivePaused() const { return m_receivePaused.load(); }
    // The protocol's word that the peer sends a steady stream in many small writes (an encoder's
    // media): its loop then reads it in batches (BatchedReads, a turn every EventLoops::kBatchedReadMs)
    // instead of waking for each arrival. For good from the call. Any thread.
    void readInBatches();
    bool readsInBatches() const { return m_readsInBatches.load(std::memory_order_relaxed); }
    // The most bytes one receive takes from the socket when that is less than the port's read chunk; 0
    // (from the start): the read chunk. A protocol that holds back what it receives lowers it, so that
    // no receive brings more than it may hold. Any thread; the next receive reads it.
    void setReadLimit(int bytes) { m_readLimit.store(bytes, std::memory_order_relaxed); }
    int readLimit() const { return m_readLimit.load(std::memory_order_relaxed); }
    // Millisecond tick of the last accept, completed receive, completed send or write.
    virtual int64_t getLastIoTime() const { return m_lastIoTime.load(std::memory_order_relaxed); }
    // The idle sweep's look at what the socket still holds for the peer (SIOCOUTQ): true when less than
    // at its last look, since the peer has read. A large send buffer read slowly but steadily gives its
    // loop no room to send for longer than the idle limit; such a reader is not idle, and its session's
    // last I/O becomes nowTick. False at the first look, or while the session's lock is taken.
    bool peerReadSinceLastLook(int64_t nowTick);
    // Millisecond tick at which the connection was taken on.
    int64_t getAcceptedTick() const { return m_acceptedTick; }
    // Whether a whole message of the peer has reached the protocol's handler yet (the acceptor's
    // first-message limit and slots). Any thread; only the acceptor's session list notes it
    // (NioSocketAcceptor::admitWholeMessage).
    bool hasWholeMessage() const { return m_hasWholeMessage.load(std::memory_order_relaxed); }
    void noteWholeMessage() { m_hasWholeMessage.store(true, std::memory_order_relaxed); }

    // Takes the message: encodes it with the handler's encoder, calls messageSent, then deletes it
    // unless it is an IoBuffer (which the encoder has handed to the send queue). An exception from the
    // encoder or messageSent closes this session (with a log line) instead of reaching the writer.
    void write(BaseObject* message);
    // Takes the buffer and queues it for sending, as soon as `timing` says; a closed session deletes it.
    // A queue beyond the limits closes the session and discards what was queued.
    void enqueueWrite(IoBuffer* buffer, SendTiming timing = SendTiming::kAtOnce);
    // Queues headLength bytes of this session's own (copied; at most SendEntry::kMaxHead) followed by
    // `length` bytes of `shared` from `offset`, under the same rules as enqueueWrite. The queue takes a
    // reference of its own; the caller keeps its reference.
    void enqueueShared(const uint8_t* head, int headLength, SharedBytes* shared, int offset, int length,
                       SendTiming timing = SendTiming::kAtOnce);
    // Queues `length` bytes of the file from `offset`, in order with what is queued before and after,
    // under the same rules as enqueueWrite. The loop sends them only from memory (a copy in memory, else
    // what the page cache holds; a disk thread reads the rest): with pauseMs above 0 in pieces of at most
    // pieceBytes, waiting that long (on its own timers) before each piece; else as much as the socket
    // takes in each call, up to the loop's turn (kFileTurnBytes). A file that ends early or cannot be sent
    // closes the session: the length the peer was told can no longer be kept. A file of a disk is counted
    // with the client by its holder (ClientFileCharge::heldBy), not by the range.
    void writeFileRange(std::shared_ptr<OpenedFile> file, int64_t offset, int64_t length, int pieceBytes,
                        int pauseMs);
    // Whether extraBytes more can be queued without nearing the limits, the unsent bytes of file ranges
    // counted. Advisory: read without the lock.
    bool canWrite(int extraBytes) const;
    // Runs the callback once, on the session's loop, as soon as canWrite(bytes) holds (soon after the
    // call when it holds already). A session that ends first drops the callback unrun. An exception
    // from it is logged and closes the session.
    void whenRoomFor(int bytes, std::function<void()> callback);
    // Runs the callback once, soon, on the session's loop, whatever room its queue has: work done
    // elsewhere (a job on a pool) goes on among the session's own callbacks. Dropped unrun when the
    // session ends first; an exception from it is logged and closes the session. Any thread.
    void runOnWorker(std::function<void()> callback);
    void clearWriteQueue();
    // How many entries have been queued so far: a mark for clearWriteQueueAfter.
    uint64_t writeMark();
    // Drops what was queued after the mark and has not been taken for sending, keeping everything
    // queued before it: one writer's bytes, when the writer is the only one that queued since.
    void clearWriteQueueAfter(uint64_t mark);
    // Who reads the connection, for the lines that say why its queue limits cut it off or the idle sweep
    // closed it: the protocol's player and its stream ("RTMP player 192.0.2.7 of live/hd"); empty until
    // a player names itself. Any thread.
    void setReaderForLog(std::string reader);
    std::string readerForLog() const;
    // Closes the connection (logged); the session is ended afterwards by its event loop.
    // Calling it again is harmless.
    void close();
    // Closes the connection once everything queued has been handed to the kernel (its sending side at
    // once when nothing is queued; then, as after a last send, what the peer still says is dropped until
    // the peer closes too), so that the peer reads what was said last (the end of a reply without a
    // length, of a stream as the server stops) before the connection ends. `hold` is let go of when the
    // connection ends, however it ends: while a peer that reads nothing keeps the queue full or does not
    // close, it stays held, and whoever waits for it gives up in its own time. Any thread.
    void closeWhenSent(std::shared_ptr<void> hold = nullptr);

    // Attribute values are never deleted by the session; each protocol disposes of its own objects in
    // sessionClosed. Unknown names read as null and 0. The attribute "protocol_context" (the protocol's
    // codec state) is kept in a field of its own, since the codecs read it for every message: it is
    // also reachable without a name through protocolContext().
    void setAttribute(const std::string& name, BaseObject* value);
    BaseObject* getAttribute(const std::string& name) const;
    void removeAttribute(const std::string& name);
    // `copy` applied to the attribute's value (null when there is none) under the session mutex, so that
    // a holder the protocol removes and deletes in sessionClosed cannot go meanwhile: for taking a
    // counted reference out of it. `copy` only copies; it takes no lock and calls nothing of the session.
    template <class Result>
    Result copyAttribute(const std::string& name, Result (*copy)(const BaseObject* value)) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_attributes.find(name);
        return copy(found == m_attributes.end() ? nullptr : found->second);
    }
    void setIntAttribute(const std::string& name, int value);
    int getIntAttribute(const std::string& name) const;
    BaseObject* protocolContext() const { return m_protocolContext.load(std::memory_order_acquire); }

    std::string getRemoteIp() const { return m_remoteAddress; }
    // The peer's address for log lines ("::1" where getRemoteIp gives the long IPv6 text).
    const std::string& getRemoteIpForLog() const { return m_remoteAddressForLog; }
    // The group its address counts in where what peers hold is shared out (common/AddressGroup.h).
    const std::string& addressGroup() const { return m_addressGroup; }
    // The files of a disk that the client holds, counted with the session and its address group
    // (ClientFileCharge); shared with whatever reads a file for it, which may outlive the session. Any thread.
    const std::shared_ptr<ClientFiles>& clientFiles() const { return m_files; }
    // The socket, or -1 once the session was closed.
    int getSocket() const;
    // Whether bytes the peer sent have come and are not handled yet: they wait in the socket unread, or
    // the session's loop is reading them and handing them to the protocol now. Any thread; false once the
    // session has ended.
    bool hasUnhandledBytes() const;
    bool isClosed() const { return m_closed.load(); }
    // A send is in flight: bytes taken from the queue have not all been handed to the kernel yet.
    bool isSending() const { return m_sending.load(); }
    int getId() const { return m_id; }
    int getLocalPort() const { return m_localPort; }
    int64_t getBytesReceived() const { return m_bytesReceived.load(std::memory_order_relaxed); }
    int getQueuedBytes() const { return m_queuedBytes.load(std::memory_order_relaxed); }
    int getQueuedBuffers() const { return m_queuedBuffers.load(std::memory_order_relaxed); }
    // The bytes of file ranges not sent yet, the range in flight included.
    int64_t getQueuedFileBytes() const { return m_queuedFileBytes.load(std::memory_order_relaxed); }
    // Send-queue stamps: the millisecond tick at which the newest buffer was queued, and the queueing
    // tick of the buffer most recently taken out for sending. Their difference is how far the client
    // lags behind what the server has queued for it (0 when nothing waits).
    int64_t getLastQueuedTick() const { return m_lastQueuedTick.load(std::memory_order_relaxed); }
    int64_t getLastSentQueuedTick() const { return m_lastSentQueuedTick.load(std::memory_order_relaxed); }
    uint64_t getSendLagMs() const {
        return static_cast<uint64_t>(getLastQueuedTick()) - static_cast<uint64_t>(getLastSentQueuedTick());
    }
    IoHandler* getHandler() const { return m_handler; }
    void setHandler(IoHandler* handler) { m_handler = handler; }
    NioSocketAcceptor* getAcceptor() const { return m_acceptor; }
    std::recursive_mutex& getHandlerMutex() { return m_handlerMutex; }

    // Any thread: marks the session closed and shuts the socket down (never closes the descriptor, so
    // that a reused descriptor number is never hit).
    void shutdownSocket();
    // The same unless the session's lock is taken, as its loop takes it through a send, which a disk that
    // does not answer may hold for long: false then, and nothing is done. For the idle sweep, which must
    // not wait for one session with the port's sessions locked. `reader` gets readerForLog's text.
    [[nodiscard]] bool shutdownSocketUnlessSending(std::string& reader);
    // Ends the connection to give its descriptors back (while descriptors run short), whatever it is doing
    // and without waiting for the session's lock: with the lock free, what the session queued is let go of
    // at once, the send in flight and its file included, and the socket is shut down; while another thread
    // holds the lock, the end is asked of the session's loop, which ends it so at its next step (woken for
    // it). Never a shutdown without the lock: once the loop has ended the session, the descriptor's number
    // may belong to another file. Any thread.
    void endForDescriptors();
    // Whether endForDescriptors asked the loop to end the session.
    bool endAsked() const { return m_endAsked.load(std::memory_order_acquire); }

    // For the receive side and the end of the session, which the acceptor runs.
    // The first receive: from here on the session's loop owns its receive side. Any thread; false
    // (errno says why) when the loop cannot watch the socket.
    bool registerReceive();
    // At each readiness, before anything else of the receive side: sees what the callbacks of the
    // previous one wrote.
    void acquireReceiveSide() { m_receiveHandOver.load(std::memory_order_acquire); }
    // Closed with only its sending side shut (see m_draining).
    bool isDraining() const { return m_draining.load(); }
    // The descriptor for the receive side's reads: only the session's loop closes it, so its loop reads
    // it without the lock.
    int receiveSocket() const { return m_socket; }
    // The session's loop reads the socket and hands what came to the protocol from the first call until
    // the second (see hasUnhandledBytes).
    void beginReceive() { m_receiving.store(true, std::memory_order_release); }
    void endReceive() { m_receiving.store(false, std::memory_order_release); }
    // Bytes received and handed to the protocol; they count as activity.
    void countReceived(int count) {
        m_bytesReceived.fetch_add(count, std::memory_order_relaxed);
        touch();
    }
    // Ends the connection, on the loop that ends the session: marks it closed, closes its descriptors
    // and lets go of what its send queue and room notices hold, so that it is all gone before the
    // protocol hears of the end. The session stays allocated for the caller.
    void endConnection();

private:
    friend class BatchedReads;
    friend class EventLoops;

    using RoomNotice = std::pair<int, std::function<void()>>;
    // Nobody holds the ended session any more: its loop frees it at the end of a round.
    void freeShell();
    // The bytes of a notice that runOnWorker asked for: due at once, whatever the queue holds.
    static constexpr int kNoRoomNeeded = -1;

    void addNotice(int bytes, std::function<void()> callback);
    bool isDue(const RoomNotice& notice) const { return notice.first == kNoRoomNeeded || canWrite(notice.first); }
    void enqueueEntry(SendEntry& entry, SendTiming timing);

    // The socket's one registration with its loop's epoll serves both sides: epoll watches a descriptor
    // once. What it asks for follows the receive side (its bytes and the peer's end; only the end while
    // paused; nothing while a session read in batches is set aside for its loop's turns) and the send
    // side (EPOLLOUT while a send waits for room), and is one-shot for a session read in batches. Every
    // change of either goes through m_mutex, so that a pause on another thread never drops the send
    // side's wait, nor a send's wait the pause. The caller holds m_mutex.
    uint32_t wantedEventsLocked() const;
    // Brings the registration to what is wanted now (one epoll_ctl when it differs: the first adds the
    // socket to the epoll); false when epoll refuses, or the socket is gone.
    bool syncRegistrationLocked();
    // Its loop watches the receive side of a session read in batches again (after a turn found nothing
    // to read): epoll reports the next bytes once. Not while paused (resumeReceive does it then) nor
    // once ended.
    void watchReceiveAgain();
    // For its loop, on a readiness of a session read in batches, before anything else of it: its one-shot
    // registration has reported, so nothing of it is armed now. Whether the loop is to set the session
    // aside for its turns (`receiveReported`, and neither paused nor closed), which it is from here on.
    bool takeOneShotReport(bool receiveReported);
    // After the loop has handled such a readiness: what the session still waits for is armed again.
    void watchAgainAfterReport();
    // The queue passed its limits: logged (once), emptied, and the connection closed.
    void cutOff(int bytes, int buffers);
    // The room notices whose room has come, taken out; none once the session has ended.
    std::vector<RoomNotice> takeDueRoomNotices();
    // Whether a room notice waits whose room has come. The caller holds m_mutex.
    bool hasDueRoomNoticeLocked() const;
    // Takes the next queued entry for the send in flight (it stays first in the queue until sent);
    // false when none waits. The caller holds m_mutex.
    bool takeForSendLocked();
    void clearWriteQueueLocked();
    // Lets go of everything queued, the send in flight included: only once nothing may send any more.
    void dropQueueLocked();
    void shutdownSocketLocked();
    // What endForDescriptors does with the lock held.
    void endForDescriptorsLocked();
    // The loop's next step of a session whose end was asked (endForDescriptors) ends it; false when none was.
    bool endIfAskedLocked();
    // The end of closeWhenSent once everything queued has gone (see m_draining).
    void finishSendingLocked();
    // Keeps `hold` (when there is one) with those held already, until the connection ends.
    void holdUntilEndLocked(std::shared_ptr<void> hold);
    void touch();

    // The send path (IoSessionSend.cpp). What became of a file range's send.
    enum class FileSend { Done, Waiting, Failed };
    // Has the next send made when none is in flight. Safe from any thread. Only the session's own loop
    // sends: on it the send waits until the loop has handled its current round of events (a long queue,
    // or one holding many bytes of its own, is sent at once); from elsewhere live media (kMerged) waits
    // for the write-merging delay when that is on and the queue is short, and anything else has the
    // session's loop woken to send it. A session whose loops do not run (tests of a session alone) is
    // sent by the caller.
    void flush(SendTiming timing);
    void scheduleMerge();
    // Sends what the session has now when no send is in flight. Its loop calls it for a deferred or
    // merged send.
    void flushNow();
    // Its loop calls it once the socket takes more, or when a paused file range goes on.
    void handleSendReady();
    // Sends what the session has, the caller holding m_mutex.
    void sendPendingLocked();
    // Sends the file range first in the queue until it is done, the socket is full, its piece ends
    // with a pause or its next bytes are being read by a disk thread (all Waiting, with the wake-up
    // arranged), or it fails. The caller holds the mutex.
    FileSend sendFileRangeLocked();
    // What sendRangePartLocked returns while a disk thread reads the range's next bytes.
    static constexpr int64_t kAwaitingDisk = -2;
    // Sends up to `wanted` bytes of the range from its next byte, never waiting for a disk: bytes a disk
    // thread read for it, else bytes the page cache holds (read without waiting into the loop's buffer),
    // else a sealed file's pages; what none of these has, a disk thread is asked to read (kAwaitingDisk,
    // and the loop is woken when they come). The bytes sent, 0 at the end of the file, or -1 with errno;
    // `offered` says how many the socket was given (fewer sent: it is full). The caller holds the mutex.
    int64_t sendRangePartLocked(FileRange& range, int64_t wanted, int64_t& offered);
    // Sends up to `wanted` of the `got` bytes of the range from its next byte that were just read into
    // `buffer` (a rangeReadBuffer: a loop's, or a disk thread's), as ::send does; what the socket does
    // not take is kept for its next room (`range.kept`, which then takes the buffer over, `buffer` left
    // null) while the budget of such bytes gives room, else left to be read again. The caller holds the
    // mutex.
    int64_t sendReadLocked(FileRange& range, std::unique_ptr<char[]>& buffer, int got, int64_t wanted,
                           int64_t& offered);
    // The bytes a disk thread read for the range in flight are there: the session's loop goes on with the
    // send; nothing once the session has ended, or while its loops do not run. Any thread.
    void diskReadArrived();
    // Has the loop call back once the socket takes more (EPOLLOUT on its registration, which nothing
    // reports until then); false when that cannot be arranged.
    bool awaitSendReadyLocked();
    // Whether the entry after the send in flight is a file range. The caller holds m_mutex.
    bool fileRangeFollowsLocked() {
        return m_inFlight < m_sendQueue.size() && m_sendQueue.at(m_inFlight).range != nullptr;
    }
    // The session cannot send any more: logged; it ends through its receive side or the idle sweep.
    void logSendFailure(int error);

    std::atomic<bool> m_sending{false};   // a send is in flight (set and cleared under m_mutex)
    // Listed for a send at the end of its loop's round of events (see flush).
    std::atomic<bool> m_flushDeferred{false};
    // Listed for a merged send by its loop's timer (see flush).
    std::atomic<bool> m_mergeScheduled{false};
    // Listed with its loop for a send that another thread asked for (see flush).
    std::atomic<bool> m_sendListed{false};
    // Listed with its loop for the room notices whose room has come.
    std::atomic<bool> m_roomListed{false};
    // On its loop's list of sessions read in batches, or in the turn being read (BatchedReads; only
    // the session's loop uses it).
    bool m_batchListed = false;
    int m_quietTurns = 0;  // the turns in a row that found nothing to read (BatchedReads)
    // When the paused file range in flight goes on; -1 when none waits (the loop's timerMutex).
    int64_t m_resumeAt = -1;
    // The session has ended and its loop forgot it: nothing lists it with the loop again, so no list holds
    // it after its end, whatever another thread was doing meanwhile (the loop's timerMutex).
    bool m_forgotten = false;
    // The acceptor's loops (not owned), which outlive the acceptor: used only while the socket is open (a
    // disk read's wake-up), otherwise only compared: a holder may let go after they have gone.
    EventLoops* const m_loops;
    const int m_loop;                     // the index of the event loop the session stays on
    const int m_epoll;                    // that loop's epoll
    int m_socket;                         // guarded by m_mutex; closed only by the thread that ends the session
    // The socket's registration (see wantedEventsLocked), all m_mutex: whether it is in its loop's epoll,
    // whether its receive side is (registerReceive: a send may wait for room before), what is armed in it
    // now (0 once a one-shot one has reported), whether a send waits for room, and whether the receive
    // side of a session read in batches is set aside for its loop's turns.
    bool m_registered = false;
    bool m_receiveWatched = false;
    uint32_t m_armedEvents = 0;
    bool m_awaitingRoom = false;
    bool m_receiveSetAside = false;
    std::atomic<bool> m_closed{false};
    // endForDescriptors found the lock taken: the loop's next step ends the session.
    std::atomic<bool> m_endAsked{false};
    std::atomic<bool> m_cutOff{false};  // the queue limits have cut it off
    OwnedCount m_holders;  // the SessionRefs, and the session's own hold until endLife
    std::atomic<int64_t> m_keepOpenUntil{0};
    std::atomic<bool> m_receivePaused{false};  // changed under m_mutex with the registration
    std::atomic<bool> m_readsInBatches{false};  // set under m_mutex with the registration
    std::atomic<int> m_readLimit{0};
    // Closed with only its sending side shut: what the peer still sends (acknowledgements, say) is read
    // and dropped until the peer closes too, since a socket closed with unread bytes resets the
    // connection, and the reset loses what the peer had not read yet (the end of its stream).
    std::atomic<bool> m_draining{false};       // changed under m_mutex
    bool m_closeWhenSent = false;              // m_mutex: close once the send queue is empty
    std::shared_ptr<void> m_closeHold;         // m_mutex: let go of as the connection closes
    const int m_id;
    IoHandler* m_handler = nullptr;       // not owned
    NioSocketAcceptor* const m_acceptor;  // not owned
    // What every write and send touches, kept together (a live stream writes to thousands of sessions
    // for each message).
    std::atomic<int64_t> m_lastIoTime;
    int m_unsentAtLastLook = -1;  // guarded by m_mutex; peerReadSinceLastLook's last count, -1 before one
    const int64_t m_acceptedTick;
    std::atomic<bool> m_hasWholeMessage{false};
    std::atomic<int> m_requestsInProgress{0};
    std::atomic<bool> m_receiving{false};  // its loop is in a receive (beginReceive)
    std::atomic<int> m_queuedBytes{0};
    // Of those, the bytes of shared slices (enqueueShared), which the session holds no copy of.
    std::atomic<int> m_queuedSharedBytes{0};
    std::atomic<int> m_queuedBuffers{0};
    std::atomic<int64_t> m_queuedFileBytes{0};
    // m_mutex. Its first m_inFlight entries belong to the send in flight and no longer count as queued.
    SendQueue m_sendQueue;
    uint64_t m_queuedEntries = 0;  // m_mutex: entries queued since the session began
    int m_inFlight = 0;  // m_mutex
    std::atomic<int64_t> m_lastQueuedTick;
    std::atomic<int64_t> m_lastSentQueuedTick;
    std::atomic<BaseObject*> m_protocolContext{nullptr};  // "protocol_context"; not owned
    mutable std::mutex m_mutex;
    std::map<std::string, BaseObject*> m_attributes;  // m_mutex; values not owned
    std::map<std::string, int> m_intAttributes;       // m_mutex
    std::vector<RoomNotice> m_roomNotices;            // m_mutex: bytes wanted, callback
    std::string m_readerForLog;                       // m_mutex
    std::atomic<int64_t> m_bytesReceived{0};
    const std::string m_remoteAddress;
    const std::string m_remoteAddressForLog;
    const std::string m_addressGroup;
    const std::shared_ptr<ClientFiles> m_files;
    std::recursive_mutex m_handlerMutex;
    const int m_localPort;
    // Hands the receive side from one readiness to the next: released before the receive is re-armed,
    // acquired when the next readiness is handled, so the next handling sees what the callbacks wrote.
    std::atomic<uint32_t> m_receiveHandOver{0};
    static std::atomic<int64_t> s_allocated;
    IoContext m_context{this, 0};
};
