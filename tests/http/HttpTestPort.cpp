/*
 * Provides the doubles and harness the HTTP tests run against. RecordingSenders turns each media
 * sender call into a text line and answers "200 OK". FakeRemoteChecks answers sign-on and cluster
 * questions, logs them, and can block every caller between holdAnswers() and releaseAnswers().
 * HttpTestPort points its context at a temporary root, the test's handler registry and these
 * doubles, and start() opens an HttpService on a free port from that context as the test left it.
 * ScopedVodApplications moves the global root folder to the port's folder and loads the VOD
 * applications there for as long as it lives.
 */
#include "tests/http/HttpTestPort.h"

#include <filesystem>

#include "http/HttpConnection.h"
#include "server/core/RootFolder.h"
#include "vod/VodInfo.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"

#include <gtest/gtest.h>

// Appends the flags in a fixed order: channel, output, finished, node. For example, "flv 0 /a.flv"
// on channel "live" that is split-finished is recorded as "flv 0 /a.flv channel=live finished".
void RecordingSenders::record(HttpConnection& connection, const std::string& call) {
    std::string flags;
    if (!connection.channel().empty()) flags += " channel=" + connection.channel();
    if (connection.output() != nullptr) flags += " output=" + connection.output()->getName();
    if (connection.splitFinished()) flags += " finished";
    if (connection.fromCluster()) flags += " node=" + connection.clusterNode().ip;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call + flags);
    }
    // The reply is sent after the lock is released, so calls() on the test thread is not held up
    // by the reply.
    connection.sendStatus("200 OK");
}

void RecordingSenders::sendFlvFile(HttpConnection& c, const std::string& start, const std::string& path) {
    record(c, "flv " + start + " " + path);
}
void RecordingSenders::sendMp4File(HttpConnection& c, const std::string& start, const std::string& path) {
    record(c, "mp4 " + start + " " + path);
}
void RecordingSenders::sendMp4Range(HttpConnection& c, const std::string& path) { record(c, "mp4range " + path); }
void RecordingSenders::sendSplitFile(HttpConnection& c, const std::string& start, const std::string& path) {
    record(c, "split " + start + " " + path);
}
void RecordingSenders::sendSplitFileByMeta(HttpConnection& c, const std::string& start, const std::string& folder) {
    record(c, "splitmeta " + start + " " + folder);
}
void RecordingSenders::sendClusterSplitFile(HttpConnection& c, const std::string& start, const std::string& urlPath) {
    record(c, "cluster " + start + " " + urlPath);
}

std::vector<std::string> RecordingSenders::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool FakeRemoteChecks::checkSsoToken(const std::string& token) {
    std::unique_lock<std::mutex> lock(mutex_);
    waitWhileHeld(lock);
    asked_.push_back("sso " + token);
    // Only the exact text "good" passes, so "" and "Good" are refused.
    return token == "good";
}

bool FakeRemoteChecks::queryVodFileExist(const std::string& url, const std::string& channel, RegisterInfo& node) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The question is recorded only after the wait, so while answers are held, asked() does not
    // show it yet and only waiting() counts it.
    waitWhileHeld(lock);
    asked_.push_back("cluster " + url + "^" + channel);
    // node is filled only when the file is found; otherwise the caller's RegisterInfo is left as
    // it was.
    if (clusterHasFile) node.ip = "10.1.1.2";
    return clusterHasFile;
}

void FakeRemoteChecks::holdAnswers() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void FakeRemoteChecks::releaseAnswers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    // Notifies after unlocking. Each waiter re-checks held_ under the mutex, so a holdAnswers()
    // that comes before it wakes keeps it waiting.
    released_.notify_all();
}

int FakeRemoteChecks::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

// The caller must hold the lock. wait() lets go of the mutex while blocked, so waiting() and
// releaseAnswers() can run. waiting_ lets a test poll until n questions are blocked before it
// releases them.
void FakeRemoteChecks::waitWhileHeld(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    released_.wait(lock, [this] { return !held_; });
    --waiting_;
}

std::vector<std::string> FakeRemoteChecks::asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

HttpTestPort::HttpTestPort(int sendQueueBytes) : sendQueueBytes_(sendQueueBytes) {
    context.access.allowIP = true;
    // Pieces are a fifth of the send queue: with the default 1048576 bytes that is 209715.
    context.pieceBytes = sendQueueBytes / 5;
    context.rootFolder = folder_.path();
    context.handlers = &handlers;
    context.senders = &senders;
    context.remote = &remote;
}

HttpTestPort::~HttpTestPort() {
    remote.releaseAnswers();  // the questions of a test that failed while answers were held
    // The service is stopped before the wait below, so no new task can make a delivery line busy
    // again.
    if (service_) service_->stop();
    // The delivery lines still finishing a task use the context and the senders.
    EXPECT_TRUE(testsupport::eventually([] { return HttpDeliveryLine::busyLines() == 0; }));
}

bool HttpTestPort::start() {
    // Each start() builds a fresh service from the context, so any change to the context must be
    // made before this call.
    service_ = std::make_unique<HttpService>(context, sendQueueBytes_);
    service_->setIdleLimits(idleSweepPeriodMs, idleLimitMs);
    if (socketSendBufferBytes > 0) service_->setSocketSendBuffer(socketSendBufferBytes);
    return service_->bind(testsupport::freeTcpPort());
}

void HttpTestPort::writeFile(const std::string& name, const std::string& content) const {
    const std::string path = folder_.file(name);
    // The parent folders are created first, so a name such as "conf/vodinfo.xml" works in a fresh
    // root.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::writeWholeFile(path, content);
}

ScopedVodApplications::ScopedVodApplications(const HttpTestPort& port, const std::string& vodInfoXml)
    : previousRoot_(rootFolder()) {
    setRootFolder(port.root());
    port.writeFile("conf/vodinfo.xml", vodInfoXml);
    // The order matters: the root is switched and the file written before load() reads it, and
    // install() comes after the load.
    VodInfo::load();
    vod_.install();
}

ScopedVodApplications::~ScopedVodApplications() {
    // The catalog is cleared before the old root comes back, so nothing is looked up under the
    // wrong root.
    setVodCatalog(nullptr);
    setRootFolder(previousRoot_);
}
