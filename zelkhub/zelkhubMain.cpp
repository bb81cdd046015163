// The media server's entry point: brings the server up in a fixed order, then waits for SIGINT or
// SIGTERM and stops it.
#include "admin/AdminHandler.h"
#include "admin/AdminLiveInfoWriter.h"
#include "admin/AdminService.h"
#include "admin/AdminServices.h"
#include "admin/AdminSplitJobs.h"
#include "common/DescriptorLimit.h"
#include "common/DiskWriterPool.h"
#include "common/RecordingHoldBudget.h"
#include "common/ResolvedFolders.h"
#include "common/Log.h"
#include "common/ServerUtil.h"
#include "http/HttpApiHandlers.h"
#include "http/HttpService.h"
#include "http/HttpSessionTable.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "netlib/EventLoops.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NetLog.h"
#include "netlib/NetMemory.h"
#include "outputs/flv/FLVOverHttpHandler.h"
#include "outputs/hls/HlsHandler.h"
#include "outputs/hls/HlsSegmentWriter.h"
#include "outputs/hls/HlsSettings.h"
#include "outputs/rtsp/ChannelRtpOutputs.h"
#include "outputs/rtsp/RtspService.h"
#include "outputs/ts/TsEngines.h"
#include "outputs/ts/TsOverHttpHandler.h"
#include "platform/CrashDumpHandler.h"
#include "platform/ExecutableFolder.h"
#include "platform/LargeBlocks.h"
#include "platform/StopSignal.h"
#include "platform/UsableProcessors.h"
#include "recording/FlvReindexList.h"
#include "recording/RecordIndexManager.h"
#include "recording/RecordNotes.h"
#include "recording/RecordingServices.h"
#include "server/channels/ChannelServices.h"
#include "server/channels/ChannelSettings.h"
#include "server/channels/ChannelStreams.h"
#include "server/channels/PulledChannels.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/config/StreamStatusSource.h"
#include "server/core/RootFolder.h"
#include "server/p2p/P2PServer.h"
#include "server/remote/ClusterNodeClient.h"
#include "server/remote/RegisterManager.h"
#include "server/remote/Watchdog.h"
#include "server/rtmpsessions/RtmpService.h"
#include "server/stats/StatisticManager.h"
#include "streams/AlwaysOnBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "vod/VodClusterCopier.h"
#include "vod/VodInfoWriter.h"
#include "vod/VodServices.h"
#include "zelkhub/LogConfig.h"
#include "zelkhub/NetLibLogCallback.h"
#include "zelkhub/RegistryStreamStatus.h"
#include "zelkhub/ServerStop.h"
#include "zelkhub/ServiceStartup.h"
#include "zelkhub/ServiceTraffic.h"
#include "common/ThreadName.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <thread>
#include <vector>

namespace {

bool isMp4Tool(int argc, char** argv) {
    return argc == 3 && (std::strcmp(argv[1], "-checkmp4") == 0 || std::strcmp(argv[1], "-repairmp4") == 0);
}

// A mistyped command line must not start a server on the machine's ports: anything but no argument or
// one MP4 tool with its file prints the usage to standard error and ends with 2. Help that was asked
// for ("--help", "-h") is the usage on standard output and ends with 0.
int printUsage(const char* program, bool asked) {
    std::FILE* out = asked ? stdout : stderr;
    std::fprintf(out,
                 "usage: %s                  start the server (settings in conf/ beside the program)\n"
                 "       %s -checkmp4 FILE   tell whether an MP4 file streams as it is, then exit\n"
                 "       %s -repairmp4 FILE  move the movie box of an MP4 file before its media data, then exit\n",
                 program, program, program);
    return asked ? 0 : 2;
}

// What all recordings may hold in memory for their disks; a setting below 1 MB keeps the default.
void boundRecordingHolds(const ServerStartupInfo& settings) {
    int megabytes = settings.recording_hold_memory_mb;
    if (megabytes < 1) {
        logWarn("recording_hold_memory_mb %d in conf/startup.xml is below 1: what recordings hold in memory for their "
                "disks is bounded to %d MB",
                megabytes, RecordingHoldBudget::kDefaultLimitMb);
        megabytes = RecordingHoldBudget::kDefaultLimitMb;
    }
    RecordingHoldBudget::shared().setLimit(int64_t{megabytes} << 20);
}

// The services in their order.
std::vector<ServiceSlot> portServices(const ServerStartupInfo& settings) {
    std::vector<ServiceSlot> slots;
    // UDP rendezvous (IPv4).
    slots.push_back({"P2P", settings.p2p_port, std::make_unique<P2PServer>()});
    // Administration: acceptor with AdminIoHandler and the admin codec; 1000 sessions.
    slots.push_back({"admin", settings.port + 1, std::make_unique<AdminService>(settings)});
    return slots;
}

std::vector<ServiceSlot> mediaServices(const ServerStartupInfo& settings) {
    std::vector<ServiceSlot> slots;
    // RTMP: acceptor with RTMPIoHandler and the RTMP codec; socket buffers and read chunk from the
    // settings, max_buffer_size, 1000000 sessions.
    slots.push_back({"rtmp", settings.port, std::make_unique<RtmpService>(settings)});
    // RTSP: the same settings with RtspIoHandler and the RTSP codec.
    slots.push_back({"rtsp", settings.rtsp_port, std::make_unique<RtspService>(settings)});
    // HTTP: acceptor with HTTPIoHandler and the HTTP codec; http_buffer_size, 1000000 sessions.
    slots.push_back({"http", settings.http_port,
                     std::make_unique<HttpService>(settings, HttpUrlHandlerRegistry::getInstance())});
    return slots;
}

void openOrEnd(std::vector<ServiceSlot>& slots) {
    for (ServiceSlot& slot : slots) {
        if (!openService(slot)) {
            endAfterFailedStartup();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the allocator's setting is the process's.
    platform::mapLargeBlocksOnTheirOwn();
    setRootFolder(platform::executableFolder());
    std::signal(SIGPIPE, SIG_IGN);

    if (isMp4Tool(argc, argv)) {
        // Before anything starts: no configuration, no log set-up, no port. The result is printed.
        AdminHandler handler;
        if (std::strcmp(argv[1], "-checkmp4") == 0) {
            handler.CheckMp4File(argv[2]);
        } else {
            handler.RepairMp4File(argv[2]);
        }
        return 0;
    }
    if (argc > 1) {
        const bool asked = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        return printUsage(argv[0], asked);
    }

    // Before any thread starts: a stop asked for during the start-up is taken once it is done.
    const bool stopSignalsInstalled = platform::installStopSignals();
    const int stopSignalsError = errno;

    const std::string dumpFolder = rootFolder() + "dump/";
    ServerUtil::createDirectories(dumpFolder);
    const bool crashHandlerInstalled = platform::installCrashDumpHandler(dumpFolder);
    // Process-wide registries with their threads: the pending re-indexing list, the plug-in registry,
    // and the HTTP session table.
    FlvReindexList::getInstance();
    RegisterManager::getInstance();
    HttpSessionTable::getInstance();
    // Play-list channels hand their split jobs to the transfer program through the administration.
    static AdminSplitJobs splitJobs;
    installPlayListSplitJobs(&splitJobs);

    ServerStartupInfo settings(rootFolder() + "conf/startup.xml", rootFolder() + "conf/security.xml",
                               rootFolder() + "conf/advertisement.xml");
    startupInfo = &settings;
    EventLoops::setSharedCount(settings.event_loops);

    if (settings.memory_pool) {
        initNetPagePool(settings.memoryPoolChunk, settings.memoryPoolSize);
    }

    configureServerLog(rootFolder());
    // The event loops, stream tasks and paced tasks log, and touch no file: the log's own thread writes
    // their lines.
    startLogWriter();
    raiseDescriptorLimit();
    // The disk threads, before anything gives them work (and so before a test signals their test hook).
    DiskWriterPool::shared();
    DiskWriterPool::calls();
    // Before any recording holds anything, those an earlier run left unfinished included.
    boundRecordingHolds(settings);
    // The folders of the server's own, counted under the disks they really are on.
    ResolvedFolders::instance().resolve("server",
                                        {rootFolder() + "data", rootFolder() + "web", rootFolder() + "recordIndex"});
    // What the event loops would otherwise read from disk at their first use: the live channels and
    // OpenSSL's configuration (read by the first RTMP handshake's digest). The VOD services read theirs.
    (void)getLiveInfos();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (!crashHandlerInstalled) {
        logError("main: cannot install the crash-dump handler for %s", dumpFolder.c_str());
    }
    if (!stopSignalsInstalled) {
        logError("main: SIGINT and SIGTERM cannot be handled (%s): they end the server at once",
                 std::strerror(stopSignalsError));
    }

    // The recording layer fills the streams' recording seams; then the recordings an earlier run left
    // unfinished are handed to the registry's recorder thread to be closed.
    RecordIndexManager& recordIndex = RecordIndexManager::getInstance();
    static RecordingServices recording(recordIndex, ClientBroadcastStreamManager::getInstance());
    recording.install();
    // The records that the last stop left in notes beside their files are added first, as stopped
    // records, so that the recovery finishes them with the others.
    std::vector<std::string> dataFolders;
    for (const LiveInfo& channel : getLiveInfos()) {
        if (std::optional<std::string> folder = channelDataFolder(channel)) dataFolders.push_back(*folder);
    }
    addNotedRecords(recordIndex, dataFolders);
    recordIndex.recoverAllRecords();
    LazyDeleteObjectManager::getInstance();
    // The file source of the streams and play paths (VOD applications), the live-channel store and the
    // always-on registry for the streams, then the play-list channels, which play files at once.
    static VodServices vod;
    vod.install();
    // MPEG-TS engines (UDP, HLS and HTTP-TS outputs) for the streams.
    const HlsSettings hls = hlsSettingsOf(settings);
    static TsEngines tsEngines(hls.durationSeconds * int64_t{1000}, hlsSegmentWriters(hls));
    installChannelServices(&tsEngines);
    startPlayListChannels();
    // The stream registry, the user statistics, the cluster-node client (whatever runType is), which
    // copies its centre's live channels through the administration's writers and its VOD applications
    // through the VOD writers, and the HTTP URL handler registry with
    // the admin, token and client APIs.
    ClientBroadcastStreamManager::getInstance();
    StatisticManager::getInstance();
    static VodInfoWriter vodWriter;
    static VodClusterCopier vodCopier(vodWriter);
    static ChannelNodePullStarter nodePulls;
    static AdminLiveInfoWriter liveWriter;
    ClusterNodeClient::getInstance(&liveWriter, &vodCopier, &nodePulls);
    installApiHandlers(HttpUrlHandlerRegistry::getInstance(), settings, HttpSessionTable::getInstance());
    HttpUrlHandlerRegistry::getInstance().install(HttpUrlHandlerRegistry::kTs, std::make_unique<TsOverHttpHandler>());
    HttpUrlHandlerRegistry::getInstance().install(
        HttpUrlHandlerRegistry::kHls, std::make_unique<HlsHandler>(HttpSessionTable::getInstance(), StatisticManager::getInstance()));
    HttpUrlHandlerRegistry::getInstance().install(HttpUrlHandlerRegistry::kFlv, std::make_unique<FLVOverHttpHandler>());
    static ChannelRtpOutputs rtpOutputs(ClientBroadcastStreamManager::getInstance());
    installPublishRtpOutput(&rtpOutputs);

    // Channel lists (the administration's, and the one a cluster node pings its centre with) show the
    // running streams.
    static RegistryStreamStatus streamStatus(ClientBroadcastStreamManager::getInstance());
    setStreamStatusSource(&streamStatus);

    // At INFO, the default level, so that every log says which program folder and build it comes from.
    logInfo("root folder %s", rootFolder().c_str());
    logInfo("Version  5.4 %s %s", __DATE__, __TIME__);
    if (settings.event_loops > 0) {
        logInfo("event loops: %d, as event_loops in conf/startup.xml says", settings.event_loops);
    } else {
        logInfo("event loops: %d, from %s", EventLoops::processorCount(), platform::usableProcessors().reason.c_str());
    }
    setNetLogSink(netLibLogCallback);

    // Every service is made before the first opens, so that the administration's traffic counters see
    // a list that no longer changes.
    std::vector<ServiceSlot> services = portServices(settings);
    std::vector<ServiceSlot> media = mediaServices(settings);
    std::vector<const ServiceSlot*> allSlots;
    for (const std::vector<ServiceSlot>* list : {&services, &media}) {
        for (const ServiceSlot& slot : *list) allSlots.push_back(&slot);
    }
    static ServiceTraffic traffic(allSlots);
    AdminServices admin;
    admin.settings = &settings;
    admin.traffic = &traffic;
    installAdminServices(admin);

    openOrEnd(services);
    if (settings.runType == 2) {
        logInfo("Now the server is in cluster Center mode");
    }
    openOrEnd(media);

    // The always-on channels, then unless folder_type: the pulled channels, the FLV-fed channels, the
    // preset channel from rootFolder + "preset.flv" and the plug-in watchdog.
    startAlwaysOnChannels(AlwaysOnBroadcastStreamManager::getInstance());
    if (!settings.folder_type) {
        startPulledChannels();
        startFileFedChannels();
        startPresetChannel();
        std::thread([] {
            nameThisThread("plugin-watchdog");
            pluginWatchdogThread();
        }).detach();
    }

    std::vector<PortService*> stoppable;
    for (const ServiceSlot* slot : allSlots) stoppable.push_back(slot->service.get());
    ServerStop stop(std::move(stoppable), ClientBroadcastStreamManager::getInstance(), recording.control(),
                    recordIndex.lockPath());
    stop.run(platform::waitForStopSignal());
}
