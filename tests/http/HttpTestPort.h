#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <memory>

#include "http/HttpMediaSenders.h"
#include "http/HttpRemoteChecks.h"
#include "http/HttpServerContext.h"
#include "http/HttpService.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "server/remote/RegisterInfo.h"
#include "tests/support/TempFolder.h"
#include "vod/VodServices.h"

// Stands in for the media senders: records each call as "<sender> <start> <path>" (with the
// connection's channel, split and cluster flags) and answers "200 OK" with an empty body.
class RecordingSenders : public HttpMediaSenders {
public:
    void sendFlvFile(HttpConnection& c, const std::string& start, const std::string& path) override;
    void sendMp4File(HttpConnection& c, const std::string& start, const std::string& path) override;
    void sendMp4Range(HttpConnection& c, const std::string& path) override;
    void sendSplitFile(HttpConnection& c, const std::string& start, const std::string& path) override;
    void sendSplitFileByMeta(HttpConnection& c, const std::string& start, const std::string& folder) override;
    void sendClusterSplitFile(HttpConnection& c, const std::string& start, const std::string& urlPath) override;

    std::vector<std::string> calls() const;

private:
    void record(HttpConnection& connection, const std::string& call);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;  // mutex_
};

// Stands in for the sign-on service (the token "good" is valid) and the cluster (a node holds the file
// when `clusterHasFile`); records what it was asked. While answers are held, each question waits until
// they are released, as a slow service keeps its callers waiting.
class FakeRemoteChecks : public HttpRemoteChecks {
public:
    bool checkSsoToken(const std::string& token) override;
    bool queryVodFileExist(const std::string& url, const std::string& channel, RegisterInfo& node) override;

    bool clusterHasFile = false;
    void holdAnswers();
    void releaseAnswers();
    // The questions waiting for their held answers.
    int waiting() const;
    std::vector<std::string> asked() const;

private:
    void waitWhileHeld(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;               // mutex_
    int waiting_ = 0;                 // mutex_
    std::vector<std::string> asked_;  // mutex_
};

// The HTTP port in this process on a free loopback port, with its own root folder (the web folder is
// root() + "web/"), a registry the test fills, recording senders and fake remote checks.
class HttpTestPort {
public:
    // Call before start(): the context the connections will use.
    explicit HttpTestPort(int sendQueueBytes = 1048576);
    ~HttpTestPort();

    // Opens the port with the context as the test has left it; false when it cannot.
    bool start();
    int port() const { return service_ ? service_->getPort() : 0; }
    int openConnections() const { return service_ ? service_->connectionCount() : 0; }
    // The port's open-file cache; only once started.
    const OpenFileCache& files() const { return service_->files(); }
    const std::string& root() const { return folder_.path(); }
    // Writes a file under the root folder, creating its folders.
    void writeFile(const std::string& name, const std::string& content) const;

    HttpServerContext context;
    // The idle sweep's period and limit the port opens with (tests of long waits shorten them).
    int idleSweepPeriodMs = 10000;
    int idleLimitMs = 30000;
    // The connections' socket send buffer; 0 keeps the acceptor's own.
    int socketSendBufferBytes = 0;
    HttpUrlHandlerRegistry handlers;
    RecordingSenders senders;
    FakeRemoteChecks remote;

private:
    const int sendQueueBytes_;
    testsupport::TempFolder folder_;
    std::unique_ptr<HttpService> service_;
};

// For as long as it lives: the root folder is the port's, whose conf/vodinfo.xml holds the given
// applications, and the VOD helpers find them. The previous root folder comes back at the end.
class ScopedVodApplications {
public:
    ScopedVodApplications(const HttpTestPort& port, const std::string& vodInfoXml);
    ~ScopedVodApplications();
    ScopedVodApplications(const ScopedVodApplications&) = delete;
    ScopedVodApplications& operator=(const ScopedVodApplications&) = delete;

private:
    std::string previousRoot_;
    VodServices vod_;
};
