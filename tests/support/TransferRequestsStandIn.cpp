/*
 * Answers transfer-program requests for tests: a CommandChannelTestServer hands each request to
 * answer, which probes a file's duration with ffprobe or cuts a piece of it with ffmpeg. A split
 * writes the piece under a temporary name, renames it, then adds its [Files] entry to the folder's
 * INI file under an flock on a companion lock file. Synchronous splits pass the hold gate
 * (holdSplits, releaseSplits) before cutting, while asynchronous ones run on their own threads,
 * which the destructor joins. A keep-alive thread, started by registerWith or keepAliveWith, runs
 * until stop.
 */
#include "tests/support/TransferRequestsStandIn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>

#include <json/value.h>

#include "common/IniFile.h"
#include "common/JsonText.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/MediaFixtures.h"

namespace testsupport {

namespace {

// The media server drops a registration 10 s after its last keep-alive.
constexpr auto kKeepAliveInterval = std::chrono::seconds(2);

// ffprobe's duration of the file in milliseconds; -1 when it cannot read it.
long long probedDurationMs(const std::string& path) {
    std::string output;
    if (runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, output) != 0) {
        return -1;
    }
    // Parses ffprobe's seconds text: "12.345" gives 12345 ms, and output with no leading number
    // gives -1.
    char* end = nullptr;
    const double seconds = std::strtod(output.c_str(), &end);
    return end == output.c_str() ? -1 : std::llround(seconds * 1000);
}

// Adds the piece's entry to the folder's INI file under the lock the media server takes too.
void addFilesEntry(const std::string& folder, const std::string& name, int index, long long durationMs) {
    const std::string ini = folder + "/" + name + ".ini";
    // Locks a separate .lock file rather than the INI itself; if it cannot be opened, the entry is
    // still written, without the lock.
    const int fd = ::open((ini + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    IniFile file;
    (void)file.load(ini);
    // For index 3 and 4000 ms this writes key "3" in [Files] with the value "3.ada;4000".
    file.setValue("Files", std::to_string(index), std::to_string(index) + ".ada;" + std::to_string(durationMs), "");
    (void)file.save();
    // Closing the fd releases the flock.
    if (fd >= 0) ::close(fd);
}

std::string state(const char* value) { return std::string("{\"state\":\"") + value + "\"}"; }

}  // namespace

TransferRequestsStandIn::TransferRequestsStandIn()
    : server_(std::make_unique<CommandChannelTestServer>(
          [this](const CommandChannelTestServer::Request& request) -> std::optional<std::string> {
              return answer(request);
          })) {}

TransferRequestsStandIn::~TransferRequestsStandIn() {
    // stop comes first, so held synchronous splits and the keep-alive end; asynchronous jobs are
    // then joined, each finishing its ffmpeg run.
    stop();
    std::lock_guard<std::mutex> lock(jobsMutex_);
    for (std::thread& job : jobs_) job.join();
}

void TransferRequestsStandIn::stop() {
    // stopping_ is set before releaseSplits notifies, so woken waiters and the keep-alive loop
    // both see it.
    stopping_ = true;
    releaseSplits();
    if (keepAlive_.joinable()) keepAlive_.join();
    server_->stop();
}

bool TransferRequestsStandIn::registerWith(int adminPort) {
    const std::string body = "{\"protocol\":\"TransferEngine\",\"commandPort\":" + std::to_string(port()) +
                             ",\"name\":\"zelkrelay.exe\"}";
    const std::optional<std::string> id = adminRequest(adminPort, "Register", body);
    // A missing, empty or non-positive id counts as refusal, and no keep-alive starts.
    if (!id || id->empty() || std::atoi(id->c_str()) <= 0) return false;
    // The id is copied into the thread, which pings with it until stop.
    keepAlive_ = std::thread([this, adminPort, id] { keepAlive(adminPort, *id); });
    return true;
}

void TransferRequestsStandIn::keepAliveWith(std::function<void()> ping) {
    keepAlive_ = std::thread([this, ping] {
        while (!stopping_) {
            ping();
            // Twenty 50 ms sleeps give about one second between pings, while stop is seen within
            // 50 ms.
            for (int i = 0; i < 20 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

void TransferRequestsStandIn::holdSplits() {
    std::lock_guard<std::mutex> lock(holdMutex_);
    held_ = true;
}

void TransferRequestsStandIn::releaseSplits() {
    {
        std::lock_guard<std::mutex> lock(holdMutex_);
        held_ = false;
    }
    holdChanged_.notify_all();
}

void TransferRequestsStandIn::waitWhileHeld() {
    std::unique_lock<std::mutex> lock(holdMutex_);
    holdChanged_.wait(lock, [this] { return !held_ || stopping_; });
}

void TransferRequestsStandIn::keepAlive(int adminPort, const std::string& id) {
    // Deadlines advance by the interval rather than from the current time, so a slow Ping does not
    // push back later ones.
    auto next = std::chrono::steady_clock::now() + kKeepAliveInterval;
    while (!stopping_) {
        if (std::chrono::steady_clock::now() >= next) {
            (void)adminRequest(adminPort, "Ping", id);
            next += kKeepAliveInterval;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<std::string> TransferRequestsStandIn::commands() const {
    std::vector<std::string> names;
    for (const CommandChannelTestServer::Request& request : server_->requests()) names.push_back(request.command);
    return names;
}

int TransferRequestsStandIn::count(const std::string& command) const {
    int n = 0;
    // Walks commands(), so each call copies the full request list.
    for (const std::string& name : commands()) n += name == command ? 1 : 0;
    return n;
}

std::string TransferRequestsStandIn::answer(const CommandChannelTestServer::Request& request) {
    if (request.command == "GetStreamInfo") {
        Json::Value body;
        // A body without a string url, or a file ffprobe cannot read, gets state error.
        if (!parseJsonText(request.body, body) || !body["url"].isString()) return state("error");
        const long long duration = probedDurationMs(body["url"].asString());
        if (duration < 0) return state("error");
        // The real program answers when its probe job has ended, with the job's final status.
        return "{\"state\":\"finish\",\"percent\":100,\"errmsg\":\"\",\"duration\":" + std::to_string(duration) + "}";
    }
    if (request.command == "StartSplit") return split(request.body);
    return state("error");
}

bool TransferRequestsStandIn::cutPiece(const std::string& sourcePath, int startSeconds, int endSeconds, int width,
                                       int height, const std::string& piecePath) {
    // The extension is swapped for .flv: "/d/3.ada" becomes "/d/3.flv", and a path with no dot
    // simply gets ".flv" appended.
    const std::string temporary = piecePath.substr(0, piecePath.rfind('.')) + ".flv";
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                        "-ss", std::to_string(startSeconds), "-i", sourcePath,
                                        "-t", std::to_string(endSeconds - startSeconds)};
    // Scales only when both sizes are positive; otherwise the source size is kept.
    if (width > 0 && height > 0) {
        command.insert(command.end(), {"-vf", "scale=" + std::to_string(width) + ":" + std::to_string(height)});
    }
    command.insert(command.end(), {"-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100",
                                   "-f", "flv", temporary});
    std::string output;
    struct stat info {};
    // A file of 13 bytes or fewer holds no more than the FLV header and the first
    // previous-tag-size field, so it counts as a failure and is removed.
    if (runProgram(command, output) != 0 || ::stat(temporary.c_str(), &info) != 0 || info.st_size <= 13) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Because the rename happens only after success, a .ada piece never appears partly written.
    return ::rename(temporary.c_str(), piecePath.c_str()) == 0;
}

std::string TransferRequestsStandIn::split(const std::string& text) {
    Json::Value body;
    if (!parseJsonText(text, body) || !body.isObject()) return state("error");
    const std::string url = body["url"].asString();
    // subDir is appended to url directly: url "/m/a.mp4" and subDir "_p" give folder "/m/a.mp4_p",
    // name "a.mp4" and INI "/m/a.mp4_p/a.mp4.ini".
    const std::string folder = url + body["subDir"].asString();
    const std::string name = url.substr(url.rfind('/') + 1);
    const int index = body["index"].asInt();
    const int startTime = body["startTime"].asInt();
    const int endTime = body["endTime"].asInt();
    // width and height count only when given as ints; 0 leaves scaling off.
    const int width = body["width"].isInt() ? body["width"].asInt() : 0;
    const int height = body["height"].isInt() ? body["height"].asInt() : 0;
    // Captures by value, so an asynchronous job keeps its inputs after this request has returned.
    auto job = [=] {
        const std::string piece = folder + "/" + std::to_string(index) + ".ada";
        if (!cutPiece(url, startTime, endTime, width, height, piece)) return false;
        addFilesEntry(folder, name, index, probedDurationMs(piece));
        return true;
    };
    // Asynchronous requests get ok at once and are not held; the job's outcome is never reported.
    if (body["async"].asBool()) {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        jobs_.emplace_back([job] { (void)job(); });
        return state("ok");
    }
    // Only synchronous splits wait here, and they are cut after the release.
    waitWhileHeld();
    return state(job() ? "finish" : "error");
}

}  // namespace testsupport
