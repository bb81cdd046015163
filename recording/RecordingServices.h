#pragma once

#include "common/DiskWriterPool.h"
#include "recording/RecordIndexManager.h"
#include "recording/RecordingControl.h"
#include "streams/RecordingTurns.h"
#include "streams/StreamServices.h"

class ClientBroadcastStreamManager;

// The record index as the streams see it (IRecordIndex), kept apart from the index itself so that the
// index needs nothing of the stream layers.
class RecordIndexService : public IRecordIndex {
public:
    explicit RecordIndexService(RecordIndexManager& index) : index_(index) {}

    void setStopTick(const std::string& key, uint64_t tick) override { index_.setStopTick(key, tick); }
    uint64_t getStopTick(const std::string& key) override { return index_.getStopTick(key); }
    uint64_t getRecordStartTick(const std::string& key) override { return index_.getRecordStartTick(key); }
    bool isRecordStopped(const std::string& key) override { return index_.isRecordStopped(key); }
    void readChannelRecords(const std::string& app, const std::string& name, const std::string& folder,
                            std::function<void(ChannelRecords records)> then, std::function<void()> read) override {
        if (read) {
            // Told on the index's own threads, then handed on to the caller's.
            index_.queueReadChannelRecords(
                app, name, index_.lockPath(),
                [folder, then = std::move(then), read = std::move(read)](ChannelRecords records) {
                    read();
                    auto handed = [then, records = std::move(records)] { then(records); };
                    if (!DiskWriterPool::calls().runCall(folder, handed)) handed();
                });
            return;
        }
        index_.queueReadChannelRecords(app, name, folder, std::move(then));
    }
    void finaliseUnfinished(const std::string& app, const std::string& name, bool playback,
                            const std::vector<UnfinishedRecord>& unfinished) override {
        index_.finaliseUnfinished(app, name, playback, unfinished);
    }
    void takeAppendFile(const std::string& app, const std::string& name, const std::string& folder,
                        std::function<void(std::string file)> then) override {
        index_.queueTakeAppendFile(app, name, folder, std::move(then));
    }
    void markRecordsRemoved(const std::string& app, const std::string& name, const std::string& recordPath) override {
        index_.markRecordsRemoved(app, name, recordPath);
    }

private:
    RecordIndexManager& index_;
};

// Finalises an unfinished recording: an FLV file gets a recorder in key-frame mode 2 that is never
// started (its stop only rewrites the file and closes the record), an MP4 file the MP4 recorder; either
// is handed to the registry's recorder book, whose thread stops and deletes it, unless the book holds
// the file for a recorder that writes or finishes it.
class RecordRecovery : public RecordFinaliser {
public:
    RecordRecovery(RecordIndexManager& index, ClientBroadcastStreamManager& registry)
        : index_(index), registry_(registry) {}
    bool finalise(const std::string& id, const std::string& app, const std::string& name, const std::string& path,
                  bool timeShift, bool mp4, const std::string& createDate) override;

private:
    RecordIndexManager& index_;
    ClientBroadcastStreamManager& registry_;
};

// The recording layer of the process: recording control, the record index for the streams and the
// recovery of unfinished recordings. Start-up makes one and installs it before the first stream exists.
class RecordingServices {
public:
    RecordingServices(RecordIndexManager& index, ClientBroadcastStreamManager& registry)
        : indexService_(index), recovery_(index, registry), control_(index, registry), index_(index) {}
    // Puts recording control, the record index and the order of the channels' recording decisions into the
    // stream services (the other services stay) and the recovery into the record index.
    void install();
    RecordingControl& control() { return control_; }

private:
    RecordIndexService indexService_;
    RecordRecovery recovery_;
    RecordingControl control_;
    RecordingTurns turns_;
    RecordIndexManager& index_;
};
