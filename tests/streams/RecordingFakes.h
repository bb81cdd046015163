/*
 * Test doubles for the record index, the recording control, a file recorder and a publisher's
 * connection: each keeps what was asked of it as text or counters under its own mutex or atomics,
 * and tests preset answers and read results through public fields. FakeRecordIndex answers from
 * maps keyed by the strings callers pass, and can keep channel reads until answerHeld runs them.
 * ScopedStreamServices installs a set of services for its lifetime and puts the previous set back
 * when destroyed.
 */
#pragma once

#include "streams/ClientBroadcastStream.h"
#include "streams/IFileConsumer.h"
#include "streams/IRtmpConnection.h"
#include "streams/StreamServices.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Stand-ins for the record index, recording control, a recorder and a publisher's connection, which
// record what the streams and the registry ask of them.
class FakeRecordIndex : public IRecordIndex {
public:
    void setStopTick(const std::string& key, uint64_t tick) override {
        std::lock_guard<std::mutex> lock(mutex);
        stopTicks[key] = tick;
    }
    uint64_t getStopTick(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex);
        // operator[] inserts a zero for a key never set, so an unknown key reads as tick 0.
        return stopTicks[key];
    }
    uint64_t getRecordStartTick(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex);
        return startTicks[key];
    }
    bool isRecordStopped(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex);
        // An unset key reads as false, meaning not stopped.
        return stopped[key];
    }
    // Answered at once, on the asking thread; while `holdAnswers` is set, kept until answerHeld (as by an
    // index whose lock file another program holds).
    void readChannelRecords(const std::string&, const std::string&, const std::string&,
                            std::function<void(ChannelRecords records)> then, std::function<void()> read) override {
        // The answer is built once so it can run now or later; it reads filesByStatus when it
        // runs, not when it was asked, so a test may change the files between asking and
        // answerHeld.
        auto answer = [this, then = std::move(then), read = std::move(read)] {
            if (read) read();
            ChannelRecords records;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // A status never set reads as an empty file name, through operator[].
                records.stoppedFile = filesByStatus[RecordIndexStatus::kStopped];
                records.openFile = filesByStatus[RecordIndexStatus::kRecording];
            }
            // then runs outside the lock, so it may call back into this index.
            then(records);
        };
        {
            std::lock_guard<std::mutex> lock(mutex);
            // holdAnswers is checked under the lock; when clear, the answer runs on the asking
            // thread only after the lock is released.
            if (holdAnswers) {
                heldAnswers.push_back(std::move(answer));
                return;
            }
        }
        answer();
    }
    // Answers the reads kept so far, the last asked first, on the calling thread; how many there were.
    size_t answerHeld() {
        std::vector<std::function<void()>> answers;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Swapping under the lock and running outside it lets answers call into the index, and
            // reads asked while these run are kept for the next call.
            answers.swap(heldAnswers);
        }
        // Reverse order: with reads A, B and C asked, C is answered first, then B, then A.
        for (auto answer = answers.rbegin(); answer != answers.rend(); ++answer) (*answer)();
        return answers.size();
    }
    void finaliseUnfinished(const std::string& app, const std::string& name, bool,
                            const std::vector<UnfinishedRecord>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("recover " + app + "/" + name);
    }
    void takeAppendFile(const std::string&, const std::string&, const std::string&,
                        std::function<void(std::string file)> then) override {
        std::string file;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The file is copied under the lock and handed to then outside it, for the same reason
            // as readChannelRecords.
            file = appendFile;
        }
        then(file);
    }
    void markRecordsRemoved(const std::string& app, const std::string& name, const std::string& recordPath) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("removed " + app + "/" + name + " " + recordPath);
    }

    std::mutex mutex;
    std::map<std::string, uint64_t> stopTicks;
    std::map<std::string, uint64_t> startTicks;
    std::map<std::string, bool> stopped;
    std::map<RecordIndexStatus, std::string> filesByStatus;
    std::string appendFile;
    std::vector<std::string> calls;
    bool holdAnswers = false;                         // mutex
    std::vector<std::function<void()>> heldAnswers;  // mutex
};

class FakeRecording : public IRecordingControl {
public:
    std::string startRecording(ClientBroadcastStream& stream, const std::string& fileName) override;
    void stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) override;
    // Answers the refusals of splitRefusals in turn, then ""; a split that goes on starts the file's time
    // anew.
    void splitRecording(ClientBroadcastStream& stream, const std::string& fileName, bool markStopped,
                        std::function<void(const std::string& refusal)> done) override;
    std::vector<std::string> takeCalls();
    // Read under the mutex, since the streams' threads add calls while a test polls this.
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    // Every call so far on the stream of that name (takeCalls leaves them), and the thread it came on.
    struct Call {
        // The note's text, the same string as in calls.
        std::string text;
        std::string thread;
        // Tells apart stream objects that share one name, such as publications of one channel.
        const ClientBroadcastStream* stream = nullptr;
    };
    std::vector<Call> callsOn(const std::string& streamName);

    std::mutex mutex;
    std::vector<std::string> calls;
    std::deque<std::string> splitRefusals;  // mutex

private:
    void note(const ClientBroadcastStream& stream, std::string text);  // under mutex
    // Pairs of stream name and call, in the order the calls came.
    std::vector<std::pair<std::string, Call>> byStream_;                 // mutex
};

class FakeRecorder : public IFileConsumer {
public:
    FakeRecorder(const char* className, std::string file, std::atomic<int>* deleted = nullptr)
        : className_(className), file_(std::move(file)), deleted_(deleted) {}
    ~FakeRecorder() override {
        // deleted_, when given, counts destructions so a test can see the recorder was freed; null
        // means no count is kept.
        if (deleted_) ++*deleted_;
    }
    const char* getClassName() const override { return className_; }
    void stop() override {
        ++stops;
        // finishOnStop chooses whether a stop marks the recorder finished at once or only
        // finishing, through the base class's marks.
        if (finishOnStop) {
            markFinished();
        } else {
            markFinishing();
        }
    }
    void setAudioConfig(AudioMessage*) override {}
    void setVideoConfig(VideoMessage*) override {}
    void setMetaData(NotifyMessage*) override {}
    int start() override { return 0; }
    void abandon() override {}
    std::string getFileName() const override { return file_; }
    void holdWrites() override { ++holds; }
    void releaseWrites() override { ++releases; }

    // Atomic, as stop, holdWrites and releaseWrites may be called on threads other than the
    // test's.
    std::atomic<int> stops{0};
    std::atomic<int> holds{0};
    std::atomic<int> releases{0};
    bool finishOnStop = true;

private:
    const char* className_;
    std::string file_;
    std::atomic<int>* deleted_;
};

class FakeConnection : public IRtmpConnection {
public:
    // Only cleanup and close are recorded; the other calls do nothing and report no channel and no
    // output ids.
    Channel* getChannel(int) override { return nullptr; }
    void writeControlMessage(BaseMessage*) override {}
    bool getOutputChannelIds(int, int*, int*, int*) override { return false; }
    void cleanup() override { add("cleanup"); }
    void close() override { add("close"); }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy under the lock, so the test can read it while the stream keeps adding
        // calls.
        return calls_;
    }

private:
    void add(const char* call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Installs services for the life of the object and puts the previous ones back.
class ScopedStreamServices {
public:
    // The services in force are copied before the new ones are installed; the destructor
    // reinstalls that copy, so nested scopes restore in reverse order of construction.
    explicit ScopedStreamServices(const StreamServices& services) : previous_(streamServices()) {
        installStreamServices(services);
    }
    ~ScopedStreamServices() { installStreamServices(previous_); }

private:
    StreamServices previous_;
};
