// The admin port from a connection's first byte: the session decoder (framing and the server key "k"),
// the session handler's Register and Ping, and every command family of the dispatcher with the files of
// a program folder (channels, VOD applications, security, start-up settings, transfer plans, the record
// index), on a session held in memory. The input's requests are answered before the session ends.
//
// Input: a 16-bit cut point, then the client's bytes, handed over as two receives cut there.
//
// The peer is 255.255.255.255, so that a program it registers (whose address is the peer's) cannot be
// reached: a command relayed or forwarded to it fails at once instead of connecting somewhere. The LAN
// encoder scan broadcasts to 127.0.0.1 only.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "admin/AdminEScanEncoder.h"
#include "admin/AdminIoHandler.h"
#include "admin/AdminProtocolCodec.h"
#include "admin/AdminServices.h"
#include "fuzz/MemorySession.h"
#include "fuzz/ProgramFolder.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/config/TransferPlanManager.h"
#include "server/remote/RegisterManager.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "vod/VodInfo.h"
#include "vod/VodServices.h"

namespace {

const char kPeer[] = "255.255.255.255";

// Counts the requests decoded and the replies written, so that the input waits for its last reply.
class CountingAdminHandler : public AdminIoHandler {
public:
    CountingAdminHandler() : AdminIoHandler(false) {}
    void messageReceived(IoSession* session, BaseObject* message) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++requests;
        }
        AdminIoHandler::messageReceived(session, message);
    }
    void messageSent(IoSession*, BaseObject*) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++replies;
        changed.notify_all();
    }
    // Waits until every request decoded so far has been answered.
    void waitForReplies() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return replies == requests; });
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        requests = 0;
        replies = 0;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int requests = 0;  // mutex
    int replies = 0;   // mutex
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
        {"data/vod/clip.flv", "FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00"},
    };
    return files;
}

struct AdminPort {
    AdminPort() : folder(startFiles()), decoder("k") {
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
        for (const auto& [name, content] : startFiles()) folder.write(name, content);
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
        handler.reset();
    }

    fuzzsupport::ProgramFolder folder;
    VodServices vod;
    std::unique_ptr<AdminEScanEncoder> encoders;
    std::unique_ptr<ServerStartupInfo> settings;
    std::unique_ptr<RegisterManager> registry;
    std::unique_ptr<TransferPlanManager> plans;
    AdminProtocolDecoder decoder;
    AdminProtocolEncoder encoder;
    CountingAdminHandler handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AdminPort port;
    if (size < 2) return 0;
    port.startInput();
    const uint8_t* bytes = data + 2;
    const size_t length = size - 2;
    const size_t cut = fuzzsupport::cutPoint(data, length);
    {
        fuzzsupport::MemorySession connection(port.handler, kPeer, 1936);
        connection.receiveInTwo(bytes, length, cut, [] { port.handler.waitForReplies(); });
        port.handler.waitForReplies();
    }
    ClientBroadcastStreamManager::getInstance().closeAllStreams();
    return 0;
}
