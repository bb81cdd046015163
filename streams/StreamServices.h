#pragma once

#include "common/ChannelRecords.h"
#include "common/RecordIndexStatus.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ClientBroadcastStream;
class IConsumer;
class IPushEngine;
class IoBuffer;
class ITsEngine;
class RecordingTurns;

// The services of later subsystems that the broadcast streams and their registry call: the record index
// and recording control (recorders), the always-on streams, the live-channel store and the makers of
// stream outputs. Start-up installs
// the implementations once, before the first stream exists; until a service is installed the streams do
// without it (no recording decisions, no hand-over to always-on streams).

// The record index's in-memory bookkeeping and record queries that the stream's start, its recording
// monitor and the registry use. Keys are application + "/" + stream name.
class IRecordIndex {
public:
    virtual ~IRecordIndex() = default;
    virtual void setStopTick(const std::string& key, uint64_t tick) = 0;
    virtual uint64_t getStopTick(const std::string& key) = 0;
    virtual uint64_t getRecordStartTick(const std::string& key) = 0;
    virtual bool isRecordStopped(const std::string& key) = 0;
    // The operations on the file return at once and hold no thread while the index waits for its lock
    // file (the recording manager may hold it); `then` runs once they are done, as a call on the disk
    // threads named `folder` (the caller's own). Each runs after every operation asked for before it.
    //
    // The channel's first kStopped and first kRecording files and its unfinished records, read at once.
    // `read`, when given, runs as soon as they are read, before `then` waits for the threads of `folder`.
    virtual void readChannelRecords(const std::string& app, const std::string& name, const std::string& folder,
                                    std::function<void(ChannelRecords records)> then,
                                    std::function<void()> read = nullptr) = 0;
    // Hands the unfinished records read so to the recovery.
    virtual void finaliseUnfinished(const std::string& app, const std::string& name, bool playback,
                                    const std::vector<UnfinishedRecord>& unfinished) = 0;
    // The file of the channel's first record marked for appending, after clearing the mark; "" if none.
    virtual void takeAppendFile(const std::string& app, const std::string& name, const std::string& folder,
                                std::function<void(std::string file)> then) = 0;
    // Made once the index is free, with no answer.
    virtual void markRecordsRemoved(const std::string& app, const std::string& name, const std::string& recordPath) = 0;
};

// StartRecording and StopRecording of a stream, the only two ways in which a live stream's recording
// begins and ends, and the split of a recording into its next file.
class IRecordingControl {
public:
    virtual ~IRecordingControl() = default;
    // The full path of the file now recorded, the argument when that file is already recorded, or "".
    virtual std::string startRecording(ClientBroadcastStream& stream, const std::string& fileName) = 0;
    virtual void stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) = 0;
    // Goes on with the stream's recording in the new file `fileName`, as a stop (with `markStopped`)
    // and a start would, except that the new file and its record are opened first: a file that cannot be
    // begun now (it cannot be opened for want of descriptors or disk, its name is still held by a
    // recorder, the record index refuses its record) leaves the recording in its current file, losing
    // nothing. `done` has the answer, under the stream's recording mutex: why not, for the caller to try
    // again later, or "" once the recording goes on in the new file, or ended as that start decided (the
    // channel may no longer record), or when the stream does not record or its split is under way. It
    // runs before the return, or once the record index has answered, on a disk thread (the stream is held
    // until then).
    virtual void splitRecording(ClientBroadcastStream& stream, const std::string& fileName, bool markStopped,
                                std::function<void(const std::string& refusal)> done) = 0;
};

// One always-on stream (a channel that keeps playing a file or a still frame while its live publisher
// is away).
class IAlwaysOnStream {
public:
    virtual ~IAlwaysOnStream() = default;
    // True when it has no files of its own and shows a still frame.
    virtual bool isStillFrameMode() = 0;
    // A copy of the video body is kept; the buffer stays the caller's.
    virtual void setStillFrame(IoBuffer* videoBody) = 0;
    virtual void startKeepAlive() = 0;
    // Through ClientBroadcastStream::subscribe, which keeps a consumer on one stream at a time and
    // refuses it (false) once the stream has closed; called with the subscription record's mutex held
    // and no stream lock.
    virtual bool subscribe(IConsumer* consumer) = 0;
    // Ends the keep-alive and moves every consumer to the live stream (live->subscribe each, with no
    // lock of either stream held); one that the live stream refuses (it closed meanwhile) stays.
    virtual void handOverConsumers(ClientBroadcastStream* live) = 0;
    // The sum of the bits of its last three whole seconds.
    virtual int64_t lastThreeSecondsBits() = 0;
    // The stream itself, which players join while no publisher is there.
    virtual ClientBroadcastStream* broadcastStream() = 0;
};

// The registry of always-on streams; it guards its list with its own mutex, which is taken after the
// broadcast-stream registry's stream-list mutex.
class IAlwaysOnRegistry {
public:
    virtual ~IAlwaysOnRegistry() = default;
    // The always-on stream filed under application + "/" + stream name, or null.
    virtual IAlwaysOnStream* find(const std::string& app, const std::string& name) = 0;
    virtual void updateBitRates() = 0;
};

// One transcoded output of a channel as the streams hand it on: the output's name (its stream is the
// channel's name, "/" and this name) and its settings as the JSON text the transfer program is sent.
struct StreamOutputEntry {
    std::string profileName;
    std::string settingsJson;
};

// The outputs a channel's configuration asks for: MPEG-TS over UDP, HLS, re-publishing and transcoded
// outputs. A play-list channel rebuilds them from this when an item starts after a quiet spell.
struct ChannelOutputs {
    bool enableTS = false;
    std::string tsAddress;
    bool enableHLS = false;
    std::vector<std::string> forwardUrls;
    std::vector<StreamOutputEntry> outputs;
};

// The live-channel store.
class ILiveChannels {
public:
    virtual ~ILiveChannels() = default;
    // Application and live name of a channel id.
    virtual bool findNamesById(int liveId, std::string* app, std::string* name) = 0;
    // The configured outputs of a channel id; false when no channel has that id.
    virtual bool findOutputsById(int liveId, ChannelOutputs* out) = 0;
};

// Makes the engines and streams behind a stream's outputs: a re-publishing engine per forward URL, an
// output stream per transcoded output and the MPEG-TS engine of the UDP, HLS and HTTP-TS outputs. Each
// may give null (that kind of output cannot be made); the stream then goes on without it.
class IStreamOutputFactory {
public:
    virtual ~IStreamOutputFactory() = default;
    // A new engine (it starts connecting on its own) that re-publishes `source` to `url`.
    virtual IPushEngine* createPushEngine(ClientBroadcastStream& source, const std::string& url) = 0;
    // A new output stream, closed and unregistered, carrying the entry; the caller sets its names.
    virtual ClientBroadcastStream* createOutputStream(const StreamOutputEntry& entry) = 0;
    // A new MPEG-TS engine for `source` (its constructor starts its threads).
    virtual ITsEngine* createTsEngine(ClientBroadcastStream& source) = 0;
};

// The transfer program (`zelkrelay`) that pull and transcoding jobs go to: the one registered last with
// the protocol "TransferEngine". Safe from any thread.
class ITransferEngines {
public:
    virtual ~ITransferEngines() = default;
    // Its address and command port; false when none is registered.
    [[nodiscard]] virtual bool find(std::string* ip, int* commandPort) = 0;
};

struct StreamServices {
    IRecordIndex* recordIndex = nullptr;
    IRecordingControl* recording = nullptr;
    // None: the held recording decisions of a channel are not put in publish order.
    RecordingTurns* recordingTurns = nullptr;
    IAlwaysOnRegistry* alwaysOn = nullptr;
    ILiveChannels* liveChannels = nullptr;
    // None yet: forward URLs, transcoded outputs and TS outputs make nothing (one log line each).
    IStreamOutputFactory* outputFactory = nullptr;
    // None: pulled channels and transcoded outputs wait as if no transfer program were registered.
    ITransferEngines* transferEngines = nullptr;
};

// Installs the services (not owned; they live to process exit). Start-up calls it once before any stream
// exists; tests install fakes and restore the previous set.
void installStreamServices(const StreamServices& services);
const StreamServices& streamServices();
