#include "tests/relay/RelayJobTools.h"

#include "common/MediaFrameRecord.h"
#include "tests/relay/MediaTestTools.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace relaytest {

namespace {

std::string stateOf(const std::string& status) {
    const std::string key = "\"state\":\"";
    const size_t at = status.find(key);
    if (at == std::string::npos) return "";
    const size_t end = status.find('"', at + key.size());
    return status.substr(at + key.size(), end - at - key.size());
}

void putU24(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void putU32(std::string& out, uint32_t value) {
    putU24(out, value >> 8);
    out.push_back(static_cast<char>(value));
}

}  // namespace

RunningTask::RunningTask(TransferTaskType type, const std::string& data, const RelayStartupSettings& startup) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peer_ = pair[1];
    task_ = std::make_unique<Transfer>(type, data, UniqueSocket(pair[0]), resolver_, startup);
}

RunningTask::~RunningTask() {
    reap();
    if (peer_ >= 0) ::close(peer_);
}

void RunningTask::reap() { task_.reset(); }

std::string RunningTask::state() const { return stateOf(task_->statusJson()); }

int RunningTask::percent() const {
    const std::string status = task_->statusJson();
    const size_t at = status.find("\"percent\":");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 10);
}

std::string RunningTask::waitForEnd(int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (task_->state() == Transfer::kRunning && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state();
}

const RelayStartupSettings& RunningTask::settings() {
    static const RelayStartupSettings plain;
    return plain;
}

void RecordReceiver::receive(int limitMs, size_t maxRecords) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::vector<uint8_t> chunk(65536);
    MediaFrameRecord record;
    while (!closed_ && records_.size() < maxRecords && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0) continue;
        const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (got <= 0) {
            closed_ = true;
            break;
        }
        reader_.feed(chunk.data(), static_cast<size_t>(got));
        while (records_.size() < maxRecords && reader_.next(record) == MediaFrameRecordReader::Result::Record) {
            records_.push_back(record);
        }
    }
}

int64_t RecordReceiver::videoSpanMs() const {
    int64_t first = -1;
    int64_t last = -1;
    for (const MediaFrameRecord& record : records_) {
        if (record.type != kMediaFrameVideo) continue;
        if (first < 0) first = record.timestamp;
        last = record.timestamp;
    }
    return first < 0 ? 0 : last - first;
}

void RecordReceiver::writeFlv(const std::string& path) const {
    std::string flv("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    for (const MediaFrameRecord& record : records_) {
        const uint32_t size = static_cast<uint32_t>(record.body.size());
        const uint32_t time = static_cast<uint32_t>(record.timestamp);
        flv.push_back(record.type == kMediaFrameVideo ? 9 : 8);
        putU24(flv, size);
        putU24(flv, time & 0xFFFFFF);
        flv.push_back(static_cast<char>(time >> 24));
        putU24(flv, 0);
        flv.append(record.body.begin(), record.body.end());
        putU32(flv, size + 11);
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(flv.data(), 1, flv.size(), file);
        std::fclose(file);
    }
}

int recordsToFlv(int fd, const std::string& path, int limitMs, int maxRecords) {
    RecordReceiver receiver(fd);
    receiver.receive(limitMs, static_cast<size_t>(maxRecords));
    receiver.writeFlv(path);
    return static_cast<int>(receiver.records().size());
}

bool sendFlvAsRecords(int fd, const std::string& flvPath) {
    for (const FlvTag& tag : readFlvTags(flvPath)) {
        if (tag.type != 8 && tag.type != 9) continue;
        std::vector<uint8_t> bytes;
        appendMediaFrameRecordHeader(bytes, static_cast<uint32_t>(tag.timestamp), tag.type == 9 ? 1 : 0,
                                     static_cast<uint32_t>(tag.body.size()));
        bytes.insert(bytes.end(), tag.body.begin(), tag.body.end());
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    }
    return true;
}

std::string clip(double seconds, const std::string& extension) {
    static testsupport::TempFolder folder;
    static std::map<std::string, std::string> made;
    const std::string name = std::to_string(static_cast<int>(seconds * 10)) + "." + extension;
    auto found = made.find(name);
    if (found != made.end()) return found->second;
    const std::string path = folder.file(name);
    const std::string duration = std::to_string(seconds);
    const bool ok = runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + duration, "-f", "lavfi",
                               "-i", "sine=frequency=440:sample_rate=44100:duration=" + duration, "-ac", "2", "-c:v",
                               "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                               "-shortest", path});
    if (!ok) return "";
    made[name] = path;
    return path;
}

std::vector<int> pixelAt(const std::string& path, int x, int y) {
    std::string output;
    const int status = testsupport::runProgram(
        {"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-vf",
         "format=rgb24,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
         "rgb24", "-"},
        output);
    if (status != 0 || output.size() < 3) {
        ADD_FAILURE() << "ffmpeg " << status << ": " << output;
        return {};
    }
    return {static_cast<unsigned char>(output[0]), static_cast<unsigned char>(output[1]),
            static_cast<unsigned char>(output[2])};
}

}  // namespace relaytest
