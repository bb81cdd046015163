// The admin port from a connection's first byte: the session decoder (framing and the server key "k"),
// the session handler's Register and Ping, and every command family of the dispatcher with the files of
// a program folder (channels, VOD applications with a file's split pieces, an MP4 file, security,
// start-up settings, transfer plans, the recording schedule, the record index), on a session held in
// memory.
//
// The target drives the session itself: the handler's command runner is the target's, which runs the
// session's commands on the target's thread once a receive has been handed over, as the server's runner
// would on one of its threads. So no input waits for another thread, and each ends with nothing of it
// left: its requests answered, its session deleted, its streams closed.
//
// Input: a 16-bit cut point, then the client's bytes, handed over as two receives cut there.
//
// The peer is 255.255.255.255, so that a program it registers (whose address is the peer's) cannot be
// reached: a command relayed or forwarded to it fails at once instead of connecting somewhere. The LAN
// encoder scan broadcasts to 127.0.0.1 only.
//
// The program folder has a new name in each process; the commands that take a path as it is (the MP4
// check and repair) reach it as /proc/self/fd/900/, a descriptor of the folder that the target keeps at
// that number ("/proc/self/fd/900/data/vod/clip.mp4").
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "admin/AdminCommandRunner.h"
#include "admin/AdminEScanEncoder.h"
#include "admin/AdminIoHandler.h"
#include "admin/AdminProtocolCodec.h"
#include "admin/AdminServices.h"
#include "common/DiskWriterPool.h"
#include "fuzz/CorpusFile.h"
#include "fuzz/MemorySession.h"
#include "fuzz/ProgramFolder.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/config/TransferPlanManager.h"
#include "server/remote/RegisterManager.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "vod/VodInfo.h"
#include "vod/VodServices.h"

namespace {

const char kPeer[] = "255.255.255.255";
constexpr int kFolderDescriptor = 900;

// Keeps the jobs the handler starts until the target runs them, in order, on its own thread.
class DrivenCommandRunner : public AdminCommandRunner {
public:
    bool start(std::function<void()> job) override {
        m_jobs.push_back(std::move(job));
        return true;
    }
    // Runs the jobs queued, and those they queue, until none is left.
    void runQueued() {
        while (!m_jobs.empty()) {
            const std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            job();
        }
    }

private:
    std::deque<std::function<void()>> m_jobs;
};

const fuzzsupport::ProgramFolder::Files& startFiles() {
    static const fuzzsupport::ProgramFolder::Files files = {
        {"conf/startup.xml",
         "<startup><port>1935</port><http_port>8080</http_port><rtsp_port>8554</rtsp_port><key>k</key>"
         "<share_disk>1</share_disk><time_delete>2024-05-06</time_delete></startup>"},
        {"conf/security.xml",
         "<security><sso url=\"\" headerName=\"\" /><cross-domain-access allow=\"false\" domain=\"\" />"
         "<access-policy allowIP=\"true\" domains=\"\" /></security>"},
        {"conf/advertisement.xml", "<advertisement><get_adv_file url=\"\" user=\"\" password=\"\" /></advertisement>"},
        {"conf/liveinfo.xml",
         "<lives><live id=\"1\" appname=\"live\" livename=\"stream\" recordType=\"0\" />"
         "<live id=\"2\" appname=\"live\" livename=\"pushed\" enableHLS=\"true\" /></lives>"},
        {"conf/vodinfo.xml",
         "<vods><vod id=\"2\" appname=\"vod\" datapath=\"\" alias=\"Files\" sso=\"false\" enableAdv=\"false\" "
         "createDate=\"2026-01-01 00:00:00\" /></vods>"},
        {"conf/transferPlan.xml", "<plans></plans>"},
        {"conf/zelkarchive.xml", "<schedule><record app=\"live\" name=\"stream\" start=\"01:00\" end=\"02:00\" /></schedule>"},
        {"data/vod/clip.flv", "FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00"},
        // The split folder of clip.flv: its list with the duration noted, and the first piece of the
        // file itself and of its output "low".
        {"data/vod/clip.flv.vsplit/clip.flv.ini", "[Info]\r\nduration=4000\r\n"},
        {"data/vod/clip.flv.vsplit/0.ada", "piece"},
        {"data/vod/clip.flv.vsplit/low/0.ada", "low piece"},
        // Its media data before its movie box: the check says it must be sorted, and the repair sorts it.
        {"data/vod/clip.mp4", fuzzsupport::corpusFile("mp4_reader/default.mp4")},
    };
    return files;
}

struct AdminPort {
    AdminPort() : folder(startFiles()), decoder("k"), handler(false, std::unique_ptr<AdminCommandRunner>(runner)) {
        const int opened = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (opened < 0 || ::dup2(opened, kFolderDescriptor) != kFolderDescriptor) std::abort();
        ::close(opened);
        AdminEScanEncoder::Settings scan;
        scan.broadcastAddress = "127.0.0.1";
        scan.password = "123456";
        scan.queryPort = 9;  // discard
        scan.answerPort = 0;
        encoders = std::make_unique<AdminEScanEncoder>(scan);
        vod.install();
        handler.setDecoder(&decoder);
        handler.setEncoder(&encoder);
    }

    // Each input starts from the same files and settings, with no program registered and no stream.
    void startInput() {
        folder.reset(startFiles());
        loadLiveInfos();
        VodInfo::load();
        settings = std::make_unique<ServerStartupInfo>(folder.path() + "conf/startup.xml",
                                                       folder.path() + "conf/security.xml",
                                                       folder.path() + "conf/advertisement.xml");
        registry = std::make_unique<RegisterManager>(60000, 0);
        plans = std::make_unique<TransferPlanManager>(folder.path() + "conf/transferPlan.xml");
        AdminServices services;
        services.registry = registry.get();
        services.settings = settings.get();
        services.plans = plans.get();
        services.encoders = encoders.get();
        installAdminServices(services);
    }

    fuzzsupport::ProgramFolder folder;
    VodServices vod;
    std::unique_ptr<AdminEScanEncoder> encoders;
    std::unique_ptr<ServerStartupInfo> settings;
    std::unique_ptr<RegisterManager> registry;
    std::unique_ptr<TransferPlanManager> plans;
    AdminProtocolDecoder decoder;
    AdminProtocolEncoder encoder;
    DrivenCommandRunner* const runner = new DrivenCommandRunner;  // owned by the handler
    AdminIoHandler handler;
};

// Closes the input's streams and deletes them, with everything else the input handed to deferred
// deletion. What a stream hands on as it closes (its buffer files' removal, on the stream tasks' and the
// disk writers' threads) holds it a moment longer, and nothing tells when that is done: the target looks
// again until nothing is pending. An input that started no stream finds nothing pending at once; one
// whose objects stay held for good runs into libFuzzer's time-out, which is a finding.
void endStreams() {
    ClientBroadcastStreamManager& streams = ClientBroadcastStreamManager::getInstance();
    streams.closeAllStreams();
    (void)streams.waitForRecorders(std::chrono::seconds(10));
    LazyDeleteObjectManager* deletion = LazyDeleteObjectManager::getInstance();
    for (;;) {
        deletion->deleteAllNow();
        if (deletion->pendingCount() == 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    (void)DiskWriterPool::shared().waitUntilWritten(std::chrono::seconds(10));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AdminPort port;
    if (size < 2) return 0;
    port.startInput();
    const uint8_t* bytes = data + 2;
    const size_t length = size - 2;
    const size_t cut = fuzzsupport::cutPoint(data, length);
    {
        fuzzsupport::MemorySession connection(port.handler, kPeer, 1936, -1, fuzzsupport::MemorySession::Deletion::kAtOnce);
        // The requests of the first receive are answered before the second comes, as a client that
        // waits for its answers sends it.
        if (connection.receive(bytes, cut)) {
            port.runner->runQueued();
            (void)connection.receive(bytes + cut, length - cut);
        }
        port.runner->runQueued();
    }
    endStreams();
    return 0;
}
