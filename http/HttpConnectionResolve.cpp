// The request entry on the connection's delivery line: the URL handlers, then the resolution of the
// path to an on-demand file (VOD application, split folder, other cluster node) or a web page.
#include "http/HttpConnection.h"

#include <memory>

#include "common/Log.h"
#include "common/MP4SegmentNames.h"
#include "common/PathJoin.h"
#include "common/ReadRefusal.h"
#include "common/ServerUtil.h"
#include "http/HTTPPacket.h"
#include "http/HttpParser.h"
#include "http/HttpRemoteChecks.h"
#include "http/HttpServerContext.h"
#include "http/HttpUrlHandler.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "http/HttpFileLookup.h"
#include "netlib/IoSession.h"
#include "common/UrlForLog.h"
#include "vod/VodInfo.h"

namespace {

// How long the questions to other servers may take: the sign-on service answers within 5 s, a cluster
// query asks the centre and then the nodes.
constexpr int64_t kSignOnWaitMs = 10000;
constexpr int64_t kClusterQueryWaitMs = 60000;

// The request's path: its target trimmed, without the query.
std::string pathOf(const HTTPPacket& request) {
    std::string trimmed = request.url;
    ServerUtil::trim(trimmed);
    return trimmed.substr(0, trimmed.find('?'));
}

// The file a VOD request names: the target after its application, without the query.
std::string vodFileOf(const std::string& url) {
    const std::string rest = url.substr(1);
    const std::string file = rest.substr(rest.find('/') + 1);
    return file.substr(0, file.find('?'));
}

// A path with one segment, or whose first segment is no VOD application, names the web folder.
bool namesWebFolder(const HTTPPacket& request, VodInfo* application) {
    const std::string rest = request.url.substr(1);
    const size_t slash = rest.find('/');
    return slash == std::string::npos || !VodInfo::findByName(rest.substr(0, slash), *application);
}

}  // namespace

// What the disk threads found for a VOD request: its file, or else, for a format the transfer program
// cuts, the split folder it would have and whether that is finished.
struct HttpConnection::VodLookUp {
    OpenFileCache::Found file;
    std::string splitFolder;
    bool splitFinished = false;
    bool unmergedRecording = false;  // the file is an MP4 still in its recording's segments (said in the log)

    // On the disk threads. Names are UTF-8 here, so a second look-up with the name converted to another
    // code page would find the same path.
    static VodLookUp of(OpenFileCache* files, const std::string& app, const std::string& file,
                        const std::string& channel) {
        VodLookUp lookUp;
        lookUp.file = findVodFile(files, app, file);
        if (!lookUp.file.path.empty()) return lookUp;
        // Refused as a recording being written is, rather than looked for elsewhere.
        const std::string unmerged = ServerUtil::findVodFilePath(app, file, isUnmergedMp4Recording);
        lookUp.unmergedRecording = !unmerged.empty() && refuseUnfinishedRecording(unmerged);
        if (lookUp.unmergedRecording || !ServerUtil::isSupportedVodFormat(file)) return lookUp;
        const std::string name = file.substr(file.rfind('/') + 1);
        const std::string splitPath = file + ".vsplit" + (channel.empty() ? "" : "/" + channel);
        lookUp.splitFolder = ServerUtil::getVodFilePath(app, splitPath, true);
        lookUp.splitFinished =
            !lookUp.splitFolder.empty() && pathExists(joinPath(lookUp.splitFolder, name + ".finish"));
        return lookUp;
    }
};

bool HttpConnection::sendsAtOnce(FileSender sender) {
    return sender == FileSender::kSplitPiece || sender == FileSender::kMp4Range || sender == FileSender::kPlain;
}

bool HttpConnection::answersAtOnce(const HTTPPacket& request) const {
    if (m_context.handlers != nullptr) {
        if (const HttpUrlHandler* handler = m_context.handlers->match(request.url)) return handler->answersAtOnce(request);
    }
    const HttpParser& parser = *request.parsed();
    const std::string channel = parser.getParameter("channel");
    VodInfo application;
    if (namesWebFolder(request, &application)) {
        const std::string target = pathOf(request);
        const std::optional<std::string> path = webFolderFilePath(m_context.rootFolder, target);
        if (!path) {
            m_found = FoundFile{true, target, {}};
            return true;  // the 404
        }
        std::optional<OpenFileCache::Found> kept = findKeptFile(m_context.files, *path);
        if (!kept) return false;
        const bool missing = kept->path.empty();
        m_found = FoundFile{true, target, heldHere(std::move(*kept))};
        if (missing) return true;  // a page remembered missing: the 404
    } else {
        // A sign-on check asks another server; a channel's output and files this node has not got
        // (split folders, other nodes) are looked for at length.
        if (application.sso || !channel.empty()) return false;
        const std::string name = vodFileOf(request.url);
        const std::optional<std::string> path = vodFilePath(application.appname, name);
        std::optional<OpenFileCache::Found> kept = path ? findKeptFile(m_context.files, *path) : std::nullopt;
        // A missing VOD file is looked for further (split folders, other applications, the web folder).
        if (!kept || kept->path.empty()) return false;
        m_found = FoundFile{false, application.appname + "/" + name, heldHere(std::move(*kept))};
    }
    return sendsAtOnce(senderOf(m_found->found.path, channel, parser.getHeader("Referer")));
}

void HttpConnection::serve(HTTPPacket& request) {
    if (m_closed.load()) return;
    m_request = request.parsed();
    beginReply(request.head, request.closesConnection);
    if (m_context.handlers != nullptr) {
        if (HttpUrlHandler* handler = m_context.handlers->match(request.url)) {
            if (rememberHandler(handler)) handler->handleRequest(&request, m_session.get());
            return;
        }
    }
    // What an earlier request on this connection resolved must not steer this one.
    m_filePath.clear();
    m_lookUpPath.clear();
    m_opened = {};
    m_splitFinished = false;
    m_fromCluster = false;
    m_clusterNode = RegisterInfo();
    m_output.reset();

    const HttpParser& parser = *m_request;
    m_channel = parser.getParameter("channel");
    m_urlPath = pathOf(request);
    VodInfo application;
    if (namesWebFolder(request, &application)) {
        handleWebRequest(m_urlPath);
        return;
    }
    resolveFile(request, parser, application);
}

void HttpConnection::resolveFile(const HTTPPacket& request, const HttpParser& parser, const VodInfo& application) {
    if (!application.sso) {
        logDebug("vod channel is NOT configured SSO");
        resolveSignedOn(request.url, application);
        return;
    }
    logDebug("vod channel is configured SSO");
    const std::string token = parser.getParameter("token");
    // No token: refused without asking the sign-on service.
    if (token.empty()) {
        refuseSignOn(application, "no");
        return;
    }
    // The sign-on service may take seconds: it is asked on the blocking pool, and the resolution goes
    // on on the line afterwards, before the connection's next request.
    auto accepted = std::make_shared<bool>(false);
    continueAfterJob([this, token, accepted] { *accepted = m_context.remote->checkSsoToken(token); },
                     [this, url = request.url, application, accepted] {
                         if (*accepted) {
                             resolveSignedOn(url, application);
                         } else {
                             refuseSignOn(application, "an invalid");
                         }
                     },
                     kSignOnWaitMs, BlockingJobPool::Kind::kSignOn);
}

void HttpConnection::refuseSignOn(const VodInfo& application, const char* token) {
    logWarn("HTTP request of %s refused with 401: %s token, and vod app %s has sso \"true\" (conf/vodinfo.xml)",
            m_session->getRemoteIpForLog().c_str(), token, application.appname.c_str());
    sendStatus("401 Unauthorized");
}

void HttpConnection::resolveSignedOn(const std::string& url, const VodInfo& application) {
    const std::string& app = application.appname;
    if (!m_channel.empty()) {
        for (const OutputStreamEntry& output : application.getOutputs()) {
            if (output.getName() == m_channel) {
                m_output = std::make_unique<OutputStreamEntry>(output);
                break;
            }
        }
        if (m_output == nullptr) {
            handleWebRequest(m_urlPath);
            return;
        }
    }
    const std::string file = vodFileOf(url);
    const std::optional<std::string> path = vodFilePath(app, file);
    m_lookUpPath = path.value_or(m_urlPath);
    if (std::optional<OpenFileCache::Found> found = takeFound(false, app + "/" + file)) {
        resolveLookedUp(file, url, VodLookUp{std::move(*found), "", false});
        return;
    }
    // No such application, or a name the checks refuse: nothing is there to look at.
    if (!path) {
        resolveLookedUp(file, url, VodLookUp{});
        return;
    }
    continueOnDisk(*path, [this, app, file, url] {
        VodLookUp lookUp = VodLookUp::of(m_context.files, app, file, m_channel);
        lookUp.file = heldHere(std::move(lookUp.file));
        resolveLookedUp(file, url, std::move(lookUp));
    });
}

void HttpConnection::resolveLookedUp(const std::string& file, const std::string& url, VodLookUp lookUp) {
    m_filePath = lookUp.file.path;
    if (!m_filePath.empty()) {
        m_opened = std::move(lookUp.file);
        vodThread();
    } else if (lookUp.unmergedRecording) {
        sendStatus("404 Not Found");
    } else if (ServerUtil::isSupportedVodFormat(file)) {
        resolveSplitFolder(lookUp.splitFolder, lookUp.splitFinished, url);
    } else {
        handleWebRequest(m_urlPath);
    }
}

void HttpConnection::resolveSplitFolder(const std::string& splitFolder, bool finished, const std::string& url) {
    if (splitFolder.empty()) {
        if (m_context.runType == 0) {
            handleWebRequest(m_urlPath);
            return;
        }
        logDebug("there is no split folder in local node");
        deliverFromCluster(url, false);
        return;
    }
    logDebug("there is a split folder in local node");
    if (finished) {
        logDebug("there is a finished split folder in local node");
        m_filePath = splitFolder;
        m_splitFinished = true;
        vodThread();
    } else if (m_context.runType != 0) {
        logDebug("there is no finished split folder in local node");
        deliverFromCluster(url, true);
    } else {
        logDebug("file doesn't exist %s", urlForLog(url).c_str());
        sendStatus("404 Not Found");
    }
}

void HttpConnection::deliverFromCluster(const std::string& url, bool splitFolderHere) {
    // The centre and the nodes may take seconds to answer: asked on the blocking pool.
    auto found = std::make_shared<bool>(false);
    auto node = std::make_shared<RegisterInfo>();
    continueAfterJob([this, url, channel = m_channel, found, node] {
                         *found = m_context.remote->queryVodFileExist(url, channel, *node);
                     },
                     [this, url, splitFolderHere, found, node] {
                         if (*found) {
                             m_clusterNode = *node;
                             m_fromCluster = true;
                             vodThread();
                             return;
                         }
                         if (splitFolderHere) {
                             logDebug("file doesn't exist %s in other nodes", urlForLog(url).c_str());
                         } else {
                             logDebug("file doesn't exist in other nodes%s", urlForLog(url).c_str());
                         }
                         sendStatus("404 Not Found");
                     },
                     kClusterQueryWaitMs, BlockingJobPool::Kind::kClusterNode);
}
