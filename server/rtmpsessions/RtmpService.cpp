/*
 * Builds the RTMP port: it sizes its input memory budget, installs the live-channel and
 * user-activity adapters into the play services, wires the handler to the budget and codec, and
 * configures the acceptor. Shutdown takes two calls: stopAccepting keeps the sessions still open,
 * and closeSessions then ends their plays and closes them once their queues are sent.
 */
#include "server/rtmpsessions/RtmpService.h"

#include "common/Log.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "netlib/CloseWhenSent.h"
#include "netlib/IoSession.h"
#include "rtmp/RtmpInputBudget.h"
#include "server/stats/StatisticManager.h"
#include "streams/CatchUpCache.h"
#include "streams/PlayServices.h"

namespace {

class StoreChannels : public IPlayChannels {
public:
    bool findChannel(const std::string& app, const std::string& name, PlayChannel* out) override {
        LiveInfo channel;
        if (!findLiveInfoByName(app, name, &channel)) return false;
        out->id = channel.id;
        out->liveProperty = channel.liveProperty;
        out->enableAdv = channel.enableAdv;
        // A channel counts as always-on with a file only when the flag is set and a file name is
        // given.
        out->alwaysOnFile = channel.alwaysOn && !channel.alwaysOnFile.empty();
        return true;
    }
};

class StatisticsActivity : public IUserActivity {
public:
    void touch(const std::string& userId) override { StatisticManager::getInstance().touchById(userId); }
};

// The budget of the clients' unfinished messages and held input; a setting below 1 MB keeps the default.
int64_t inputBudgetBytes(const ServerStartupInfo& settings) {
    const int megabytes = settings.rtmp_input_memory_mb;
    // The value is widened before the shift: 0 falls back to the default, and 4096 MB gives 4096
    // << 20 = 4294967296 bytes, past a 32-bit int.
    return int64_t{megabytes < 1 ? ServerStartupInfo::kDefaultRtmpInputMemoryMb : megabytes} << 20;
}

}  // namespace

RtmpService::RtmpService(const ServerStartupInfo& settings)
    : m_inputBudget(inputBudgetBytes(settings), rtmpInputShare(inputBudgetBytes(settings)),
                    RtmpProtocolDecoder::kUnbudgetedBytes) {
    if (settings.rtmp_input_memory_mb < 1) {
        logWarn("rtmp_input_memory_mb %d in conf/startup.xml is below 1: the RTMP input memory budget is %d MB",
                settings.rtmp_input_memory_mb, ServerStartupInfo::kDefaultRtmpInputMemoryMb);
    }
    // These are function-local statics, so the pointers handed to installPlayServices stay valid
    // after this service is destroyed.
    static StoreChannels channels;
    static StatisticsActivity activity;
    // The VOD parts and the on-demand streams, installed before the port opens, stay.
    PlayServices services = playServices();
    services.channels = &channels;
    services.activity = &activity;
    services.folderType = settings.folder_type;
    services.advert = {settings.advUrl, settings.advUser, settings.advPassword};
    installPlayServices(services);
    // A late joiner's catch-up has to fit into its send queue.
    CatchUpCache::setSendQueueLimits(settings.max_buffer_size, IoSession::maxQueuedBuffers);

    // The handler gets its budget and codec before the acceptor is given it, and the acceptor is
    // sized last.
    m_handler.setInputBudget(&m_inputBudget);
    m_handler.setDecoder(&m_decoder);
    m_handler.setEncoder(&m_encoder);
    m_acceptor.handler = &m_handler;
    applyStreamingPortSettings(m_acceptor, settings);
}

void applyStreamingPortSettings(NioSocketAcceptor& acceptor, const ServerStartupInfo& settings) {
    acceptor.sendBufferSize = settings.sendBufferSize;
    acceptor.receiveBufferSize = settings.receiveBufferSize;
    acceptor.readChunk = settings.receiveMessageSize;
    acceptor.maxQueuedBytes = settings.max_buffer_size;
    acceptor.maxQueuedBytesSetting = "max_buffer_size";
    acceptor.writeMergeDelayMs = settings.write_merge_ms;
    acceptor.maxSessions = 1000000;
}

bool RtmpService::bind(int port) { return m_acceptor.bind(port); }

int RtmpService::closeSessions(const std::shared_ptr<void>& hold) {
    // Reads only what stopAccepting captured; without that call, nothing is ended or closed.
    for (const SessionRef& session : m_openAtStop) m_handler.endPlayAtStop(session.get());
    return closeAllWhenSent(m_openAtStop, hold);
}
