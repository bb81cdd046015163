// The HTTP port's parts as start-up builds them, for the fuzz targets that feed the port's handler:
// on an event loop of their own and without a listener, with the settings of the root folder's
// conf/startup.xml (made the process's running settings), its VOD applications, the URL handlers the
// target installs, the media senders and the given remote checks. Made once per process and never
// destroyed: the loop's thread and the pools use the parts to the end.
#pragma once

#include <functional>

#include "http/FileMediaSenders.h"
#include "http/HttpProtocolDecoder.h"
#include "http/HttpProtocolEncoder.h"
#include "http/HttpRemoteChecks.h"
#include "http/HttpServerContext.h"
#include "http/HttpService.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "netlib/EventLoops.h"
#include "netlib/NioSocketAcceptor.h"
#include "server/config/ServerStartupInfo.h"
#include "server/core/RootFolder.h"
#include "vod/VodInfo.h"
#include "vod/VodServices.h"

namespace fuzzsupport {

// `Handler` is the port's handler (HTTPIoHandler or a target's subclass of it).
template <typename Handler>
struct HttpPort {
    using InstallHandlers = std::function<void(HttpUrlHandlerRegistry& handlers, const ServerStartupInfo& settings)>;

    // `remote` is not owned and outlives the port.
    HttpPort(HttpRemoteChecks& remote, const InstallHandlers& install)
        : settings(rootFolder() + "conf/startup.xml", rootFolder() + "conf/security.xml",
                   rootFolder() + "conf/advertisement.xml") {
        startupInfo = &settings;
        VodInfo::load();
        vod.install();
        if (install) install(handlers, settings);
        context = HttpService::contextOf(settings, settings.http_buffer_size, handlers, senders, remote);
        handler.setDecoder(&decoder);
        handler.setEncoder(&encoder);
        acceptor.handler = &handler;
        acceptor.maxQueuedBytes = settings.http_buffer_size;
        loops.start();
    }

    ServerStartupInfo settings;
    VodServices vod;
    HttpUrlHandlerRegistry handlers;
    FileMediaSenders senders;
    HttpServerContext context;
    HttpProtocolDecoder decoder;
    HttpProtocolEncoder encoder;
    Handler handler{context};
    EventLoops loops{1};
    NioSocketAcceptor acceptor{loops};
};

}  // namespace fuzzsupport
