// Transfer: construction, status, the thread by task type, the stream information probe and the split
// outputs (pieces, their list and the finish marker).
#include "relay/Transfer.h"

#include "common/LockedIniFile.h"
#include "common/JsonText.h"
#include "common/Log.h"
#include "common/UrlForLog.h"
#include "common/RenameNoReplace.h"
#include "common/StartThread.h"
#include "platform/Clock.h"

#include <json/value.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

std::string afterLastSlash(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Transfer::Transfer(TransferTaskType type, const std::string& data, UniqueSocket connection, ICameraResolver& resolver,
                   const RelayStartupSettings& startup)
    : FFStream(resolver),
      type_(type),
      startup_(startup),
      socket_(std::move(connection)),
      lastActivityMs_(platform::nowMs()) {
    if (!readTransferParameters(type, data, parameters_)) {
        state_ = kError;
        return;
    }
    profile() = parameters_.profile;
    setUrlKind(parameters_.urlKind);
    setCameraUrl(parameters_.cameraUrl);
    if (type_ == TransferTaskType::StartSplit) {
        // The piece is written under a name of its own and moved to n.ada only when whole, never over a
        // piece that another task has finished meanwhile.
        pieceFinalPath_ = splitPiecePath(parameters_.index);
        static std::atomic<unsigned> serial{0};
        parameters_.outFile = splitFolder() + "/" + std::to_string(parameters_.index) + ".part-" +
                              std::to_string(::getpid()) + "-" + std::to_string(++serial) + "." + parameters_.format;
    }
    if (parameters_.async) state_ = kFinished;
    startThread();
}

Transfer::~Transfer() {
    stopWork();
    if (!thread_.joinable()) return;
    const bool ended = endedBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndGraceMs));
    // A write blocked on a server that does not read returns once the connection is shut down.
    if (!ended && socket_.isOpen()) ::shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
}

void Transfer::stopWork() {
    // A read blocked on the connection returns at once; writes go on, so that a pull still tells the
    // server why it ends. The descriptor itself is closed only after the thread that uses it has ended.
    if (socket_.isOpen()) ::shutdown(socket_.fd(), SHUT_RD);
    running_ = false;
    stopWait_.wake();
    rtspFrames_.wakeWaiters();
}

bool Transfer::endForStop(const std::string& reason) {
    if (type_ != TransferTaskType::PullStream) return false;
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopReason_ = reason;
    }
    stopWork();
    return true;
}

bool Transfer::endedBy(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    std::unique_lock<std::mutex> lock(threadEndMutex_);
    return threadEnded_.wait_until(lock, deadline, [this] { return threadDone_; });
}

void Transfer::startThread() {
    ::startThread(thread_, "transfer task thread", [this] {
        try {
            switch (type_) {
                case TransferTaskType::StreamTransfer:
                    streamTransferThread();
                    break;
                case TransferTaskType::GetStreamInfo:
                    streamInfoThread();
                    break;
                default:
                    jobThread();
                    break;
            }
        } catch (const std::exception& error) {
            logError("transfer task ended: %s", error.what());
            state_ = kError;
        }
        std::lock_guard<std::mutex> lock(threadEndMutex_);
        threadDone_ = true;
        threadEnded_.notify_all();
    });
    if (!thread_.joinable()) state_ = kError;
}

void Transfer::touch() { lastActivityMs_ = platform::nowMs(); }

bool Transfer::inputWanted() {
    // A probe can take longer than the reaper's idle limit; it stays alive while FFmpeg works on it.
    if (type_ == TransferTaskType::GetStreamInfo) touch();
    return running_.load();
}

std::string Transfer::statusJson() const {
    const int state = state_.load();
    const uint64_t total = static_cast<uint64_t>(total_.load());
    uint64_t percent = 0;
    if (total != 0) {
        if (state == kFinished) {
            percent = 100;
        } else if (state == kRunning) {
            percent = static_cast<uint64_t>(progress_.load()) * 100 / total;
            if (percent >= 100) percent = 99;
        }
    }
    Json::Value status;
    status["state"] = state == kError ? "error" : state == kFinished ? "finish" : "ok";
    status["percent"] = static_cast<Json::UInt64>(percent);
    status["errmsg"] = "";
    if (type_ == TransferTaskType::GetStreamInfo) {
        // The probe's thread fills the information; until it has ended the information reads as zeros.
        static const StreamInformation kNone;
        const StreamInformation& info = probeEnded_ ? streamInformation() : kNone;
        status["duration"] = static_cast<Json::Int64>(info.durationMs);
        status["bitrate"] = static_cast<Json::Int64>(info.bitRate);
        status["frameRate"] = info.frameRate;
        status["width"] = info.width;
        status["height"] = info.height;
        status["sampleRate"] = info.sampleRate;
        status["channels"] = info.channels;
    }
    return toJsonText(status);
}

void Transfer::streamInfoThread() {
    AVFormatContext* input = openInput(parameters_.url, true);
    if (input == nullptr) {
        logError("Open %s error: %s", textWithUrlsForLog(parameters_.url).c_str(), openFailure().forLog().c_str());
        state_ = kError;
        return;
    }
    closeInput(input);
    touch();
    probeEnded_ = true;
    state_ = kFinished;
}

std::string Transfer::splitFolder() const { return parameters_.url + parameters_.subDir; }

std::string Transfer::splitListPath() const {
    return splitFolder() + "/" + afterLastSlash(parameters_.url) + ".ini";
}

std::string Transfer::splitPiecePath(int number) const {
    return splitFolder() + "/" + std::to_string(number) + ".ada";
}

bool Transfer::closeOutput() {
    const bool wasOpen = outputOpen();
    finishingOutput_ = true;
    const bool complete = FFStream::closeOutput();
    touch();
    finishingOutput_ = false;
    if (!wasOpen || type_ != TransferTaskType::StartSplit || pieceFinalPath_.empty()) return complete;
    if (!complete) {
        ::unlink(parameters_.outFile.c_str());
        return false;
    }
    // An existing piece stays as it is; this task's copy then goes.
    if (!renameWithoutReplacing(parameters_.outFile, pieceFinalPath_)) {
        logInfo("piece %s exists already", pieceFinalPath_.c_str());
        ::unlink(parameters_.outFile.c_str());
    }
    return true;
}

void Transfer::addSplitPiece(int* counter, const std::string& piecePath, int64_t durationMs, bool writeList) {
    if (durationMs < 0) durationMs = 0;
    if (*counter != -1) {
        const size_t slash = piecePath.rfind('/');
        if (slash != std::string::npos) {
            std::string name = piecePath.substr(slash + 1);
            if (type_ == TransferTaskType::StartSplit) {
                const size_t dot = name.find('.');
                if (dot != std::string::npos) name = name.substr(0, dot) + ".ada";
            }
            char value[64];
            std::snprintf(value, sizeof(value), ";%lld", static_cast<long long>(durationMs));
            pieces_[*counter] = name + value;
        }
        ++*counter;
    }
    if (!writeList || parameters_.url.find('/') == std::string::npos) return;
    // What the list holds stays (another task's pieces, the server's "Info"); only this task's "Files"
    // entries are set, under the lock every writer of the list takes.
    LockedIniFile list(splitListPath());
    for (const auto& piece : pieces_) (void)list.ini.setValue("Files", std::to_string(piece.first), piece.second, "");
    (void)list.save();
}

void Transfer::writeFinishMarker() {
    const std::string path = splitFolder() + "/" + afterLastSlash(parameters_.url) + ".finish";
    FILE* marker = std::fopen(path.c_str(), "w");
    if (marker != nullptr) std::fclose(marker);
}

std::unique_ptr<ITransferTask> TransferTaskFactory::create(TransferTaskType type, const std::string& data,
                                                           UniqueSocket connection) {
    return std::make_unique<Transfer>(type, data, std::move(connection), resolver_, startup_);
}
