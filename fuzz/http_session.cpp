// The HTTP port from a client's bytes: they go to the port's decoder on the session's event loop, as a
// receive hands them over, cut into two reads where the first input byte says; the decoded requests go
// to the connection's request entry with the URL handlers the server registers, the media senders and
// the remote checks of the server, in a program folder of its own (settings, a web folder, a VOD
// application, and one behind single sign-on whose service is a loopback port nobody listens on). The
// session is one end of a socket pair whose other end the target reads and drops; once the connection has
// nothing more to do, the client hangs up and the session ends as its loop ends it.
//
// Requests for the admin command dispatcher are not passed on: its commands act on the machine (scan
// the network, pull streams, add applications with folders anywhere), and the admin port's target
// covers it. The admin API's own file commands are passed on; their uploads land in the program
// folder, which is laid out again after them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/ServerUtil.h"
#include "fuzz/CorpusFile.h"
#include "fuzz/HttpPort.h"
#include "fuzz/HttpPortClient.h"
#include "fuzz/LoopbackPort.h"
#include "fuzz/MovableClock.h"
#include "fuzz/ProgramFolder.h"
#include "http/HTTPIoHandler.h"
#include "http/HTTPPacket.h"
#include "http/HttpApiHandlers.h"
#include "http/HttpRemoteChecks.h"
#include "http/HttpSessionTable.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "netlib/IoSession.h"
#include "outputs/flv/FLVOverHttpHandler.h"
#include "outputs/hls/HlsHandler.h"
#include "outputs/ts/TsOverHttpHandler.h"
#include "platform/Clock.h"
#include "server/config/ServerStartupInfo.h"
#include "server/stats/StatisticManager.h"

namespace {

namespace fs = std::filesystem;

// How long the target waits for the connection to finish what the bytes asked for before the client
// hangs up anyway (a reply that waits for room the client never makes).
constexpr auto kWaitLimit = std::chrono::seconds(2);

// A loopback port bound and never listened on: connections to it are refused at once.
int closedLoopbackPort() {
    return fuzzsupport::bindLoopbackPort().port;  // the socket stays bound for the process
}

// The files the admin API's uploads may change: the upgrade folder and the VOD applications' folders.
void layOutMedia(const fuzzsupport::ProgramFolder& folder) {
    std::error_code ignored;
    fs::remove_all(folder.path() + "web/temp", ignored);
    fs::remove_all(folder.path() + "data", ignored);
    static const std::string flv = fuzzsupport::corpusFile("flv_reader/av_small.flv");
    static const std::string mp4 = fuzzsupport::corpusFile("mp4_reader/faststart.mp4");
    folder.write("data/vod/sample.flv", flv);
    folder.write("data/vod/sample.mp4", mp4);
    folder.write("data/vod/folder/clip.flv", flv);
    folder.write("data/vod/notes.txt", "notes\n");
    // A file whose format is served in pieces cut on request, and a finished split folder.
    folder.write("data/vod/film.avi", flv);
    folder.write("data/vod/gone.avi.vsplit/gone.avi.finish", "");
    folder.write("data/secure/sample.flv", flv);
}

// Settings with a login for the admin and token APIs, the sign-on service on a closed port, a VOD
// application with an output, one behind sign-on, and a web folder.
const fuzzsupport::ProgramFolder& programFolder() {
    static const fuzzsupport::ProgramFolder folder(fuzzsupport::ProgramFolder::Files{
        {"conf/startup.xml",
         "<startup><http_buffer_size>1048576</http_buffer_size><runType>0</runType>"
         "<security><user>admin</user><password>secret</password></security></startup>\n"},
        {"conf/security.xml",
         "<security><sso url=\"http://127.0.0.1:" + std::to_string(closedLoopbackPort()) +
             "/check\" headerName=\"token\" />"
             "<cross-domain-access allow=\"false\" domain=\"\" />"
             "<access-policy allowIP=\"false\" domains=\"\" /></security>\n"},
        {"conf/vodinfo.xml",
         "<vods><vod id=\"2\" appname=\"vod\" datapath=\"\" alias=\"Files\" sso=\"false\" enableAdv=\"false\" "
         "createDate=\"2026-01-01 00:00:00\"><output name=\"hd\" width=\"1280\" height=\"720\" /></vod><vod id=\"3\" "
         "appname=\"secure\" datapath=\"\" alias=\"Secure\" sso=\"true\" enableAdv=\"false\" "
         "createDate=\"2026-01-01 00:00:00\" /></vods>\n"},
        {"web/index.html", "<html><body>index</body></html>\n"},
        {"web/css/site.css", "body { color: black; }\n"},
        {"web/play.m3u8", "#EXTM3U\n"},
    });
    return folder;
}

// The server's handler, except that requests for the admin command dispatcher go no further.
class PortHandler : public HTTPIoHandler {
public:
    using HTTPIoHandler::HTTPIoHandler;

    void messageReceived(IoSession* session, BaseObject* message) override {
        if (std::strcmp(message->getClassName(), "HTTPPacket") == 0) {
            const auto* request = static_cast<const HTTPPacket*>(message);
            if (request->url.compare(0, 7, "/admin/") == 0) {
                if (!isAdminFileCommand(request->url)) return;
                adminFilesTouched = true;
            }
        }
        HTTPIoHandler::messageReceived(session, message);
    }

    // An admin file command was passed on since the media were last laid out.
    std::atomic<bool> adminFilesTouched{false};

private:
    // The commands the admin API serves itself, named as its handler finds them in the target.
    static bool isAdminFileCommand(const std::string& url) {
        std::vector<std::string> pieces;
        ServerUtil::split(url, "/", &pieces);
        if (pieces.size() < 3) return false;
        for (const char* command : {"GetAdvFileName", "QueryUploadUpgradeFileSize", "UploadUpgradeFile",
                                    "QueryVodFileSize", "UploadVodFile"}) {
            if (pieces[2] == command) return true;
        }
        return false;
    }
};

// The HTTP port with the URL handlers the server registers and the server's remote checks, under the
// target's clock.
struct Port {
    Port()
        : clockInstalled(clock),
          http(remote, [](HttpUrlHandlerRegistry& handlers, const ServerStartupInfo& settings) {
              installApiHandlers(handlers, settings, HttpSessionTable::getInstance());
              handlers.install(HttpUrlHandlerRegistry::kTs, std::make_unique<TsOverHttpHandler>());
              handlers.install(HttpUrlHandlerRegistry::kHls,
                               std::make_unique<HlsHandler>(HttpSessionTable::getInstance(), StatisticManager::getInstance()));
              handlers.install(HttpUrlHandlerRegistry::kFlv, std::make_unique<FLVOverHttpHandler>());
          }) {}

    fuzzsupport::MovableClock clock;
    platform::ScopedClockOverride clockInstalled;
    ServerRemoteChecks remote;
    fuzzsupport::HttpPort<PortHandler> http;
};

// Built once and never destroyed: the token sweep and the loop's thread use them to the end.
Port& port() {
    static Port* made = [] {
        layOutMedia(programFolder());
        return new Port;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Port& http = port();
    if (size < 1) return 0;
    const size_t cut = 1 + (size > 1 ? data[0] % (size - 1) : 0);
    {
        fuzzsupport::HttpPortClient client(http.http.handler, http.http.decoder, http.http.acceptor, kWaitLimit);
        client.send(data + 1, cut - 1);
        client.send(data + cut, size - cut);
    }
    if (http.http.handler.adminFilesTouched.exchange(false)) layOutMedia(programFolder());
    // The admin logins and HLS viewers the input entered are kept for their lifetime: past it, the
    // table's sweep lets go of them, so that nothing of the input is left.
    http.clock.move(HttpSessionTable::kAdminLifetimeMs + 1);
    HttpSessionTable::getInstance().sweep();
    return 0;
}
