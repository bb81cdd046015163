/*
 * Runs the server binary from its own folder for one test. The constructor copies the built
 * programs, writes every configuration file from Options with freshly picked ports, and launches
 * through restart. The other methods pass signals, stops and waits to the ProgramUnderTest. They
 * also poll the server's log for the lines that mark its services as started.
 */
#include "tests/support/RtmpTestServer.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/SourceTree.h"
#include "tests/support/FreePort.h"

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

RtmpTestServer::RtmpTestServer(const Options& options)
    : port_(testsupport::freeTcpPortPair()), httpPort_(testsupport::freeTcpPort()), rtspPort_(testsupport::freeTcpPort()) {
    // Without the build location the constructor records a non-fatal failure and launches nothing.
    // program_ then stays empty, so stop and wait return -1 and kill and signal do nothing.
    const char* build = std::getenv("ZELK_BUILD_DIR");
    if (build == nullptr) {
        ADD_FAILURE() << "run under ctest, or set ZELK_BUILD_DIR";
        return;
    }
    // copy_file with default options throws when the source is missing or the destination already
    // exists.
    std::filesystem::copy_file(std::string(build) + "/zelkhub/zelkhub", folder_.file("zelkhub"));
    // The downloader the server runs from its own folder (cluster split files).
    if (std::filesystem::exists(std::string(build) + "/zelkfetch/zelkfetch")) {
        std::filesystem::copy_file(std::string(build) + "/zelkfetch/zelkfetch", folder_.file("zelkfetch"));
    }
    ::mkdir(folder_.file("conf").c_str(), 0755);
    // The tests follow the server through its DEBUG lines; the shipped file logs from INFO on.
    std::string properties = readWholeFile(testsupport::sourceTree() + "conf/log4j.properties");
    const std::string defaultLevel = "log4j.rootCategory=INFO,";
    const size_t level = properties.find(defaultLevel);
    // Only the exact INFO line is switched to DEBUG, and only when debugLog asks. Otherwise the
    // shipped file is written unchanged.
    if (options.debugLog && level != std::string::npos) {
        properties.replace(level, defaultLevel.size(), "log4j.rootCategory=DEBUG,");
    }
    writeWholeFile(folder_.file("conf/log4j.properties"), properties);
    if (options.withTransferProgram) {
        std::filesystem::copy_file(std::string(build) + "/relay/zelkrelay", folder_.file("zelkrelay"));
        std::filesystem::copy_file(testsupport::sourceTree() + "conf/log4j-zelkrelay.properties",
                                   folder_.file("conf/log4j-zelkrelay.properties"));
    }
    if (options.withRecordingManager) {
        std::filesystem::copy_file(std::string(build) + "/archive/zelkarchive", folder_.file("zelkarchive"));
        std::filesystem::copy_file(testsupport::sourceTree() + "conf/log4j-zelkarchive.properties",
                                   folder_.file("conf/log4j-zelkarchive.properties"));
    }
    // Two channels on application "live" are always declared. extraChannels is spliced in as raw
    // XML before the closing tag.
    writeWholeFile(folder_.file("conf/liveinfo.xml"),
                   "<lives><live id=\"1\" appname=\"live\" livename=\"stream\" />"
                   "<live id=\"2\" appname=\"live\" livename=\"second\" />" +
                       options.extraChannels + "</lives>");
    if (!options.vodInfo.empty()) writeWholeFile(folder_.file("conf/vodinfo.xml"), options.vodInfo);
    // Builds <name>value</name> with the value inserted as given.
    const auto number = [](const char* name, int value) {
        return "<" + std::string(name) + ">" + std::to_string(value) + "</" + name + ">";
    };
    const auto text = [](const char* name, const std::string& value) {
        return "<" + std::string(name) + ">" + value + "</" + name + ">";
    };
    // The RTMP, RTSP and HTTP ports are the ones chosen in the initializer list, so url, httpUrl
    // and the started checks match the server. The p2p port is picked here and not kept.
    writeWholeFile(folder_.file("conf/startup.xml"),
                   "<startup>" + number("port", port_) + number("rtsp_port", rtspPort_) +
                       number("http_port", httpPort_) + number("p2p_port", testsupport::freeUdpPort()) +
                       number("max_buffer_size", options.maxBufferSize) +
                       number("sendBufferSize", options.sendBufferSize) +
                       number("http_buffer_size", options.httpBufferSize) + "<security>" + text("user", options.securityUser) +
                       text("password", options.securityPassword) + "</security><rtmp_auth_enable>" +
                       (options.loginRequired ? "true" : "false") + "</rtmp_auth_enable>" + text("key", options.key) +
                       number("runType", options.runType) + text("clusterCenterNode", options.clusterCenterNode) +
                       text("clusterCenterNodeKey", options.clusterCenterNodeKey) + options.extraStartup +
                       "</startup>");
    // security.xml is written even when the option is empty, unlike the advertisement and VOD
    // files.
    writeWholeFile(folder_.file("conf/security.xml"), options.securityXml);
    if (!options.advertisementXml.empty()) writeWholeFile(folder_.file("conf/advertisement.xml"), options.advertisementXml);
    if (!options.presetFlv.empty()) std::filesystem::copy_file(options.presetFlv, folder_.file("preset.flv"));
    // Environment, launcher and working folder are stored because restart reuses them on every
    // launch.
    environment_ = options.environment;
    launcher_ = options.launcher;
    if (options.runInItsFolder) workingFolder_ = folder_.path();
    if (!options.timeZone.empty()) environment_.push_back("TZ=" + options.timeZone);
    restart();
}

RtmpTestServer::Options RtmpTestServer::clusterCentre() {
    Options options;
    options.key = "centre-key";
    options.runType = 2;
    return options;
}

// Pairs with clusterCentre(): the node names this server's adminPort as its centre and uses
// "centre-key", the key clusterCentre sets.
RtmpTestServer::Options RtmpTestServer::clusterNode() const {
    Options options;
    options.key = "node-key";
    options.runType = 1;
    options.clusterCenterNode = "127.0.0.1:" + std::to_string(adminPort());
    options.clusterCenterNodeKey = "centre-key";
    return options;
}

void RtmpTestServer::restart() {
    // The launcher's words come first, then the binary, so a wrapper program can run the server.
    // Resetting program_ replaces any earlier ProgramUnderTest, and output and errors go to files
    // in the folder.
    std::vector<std::string> command = launcher_;
    command.push_back(folder_.file("zelkhub"));
    program_.reset(new testsupport::ProgramUnderTest(command, folder_.file("output.txt"),
                                                     folder_.file("errors.txt"), environment_, workingFolder_));
}

void RtmpTestServer::kill(int signalNumber) {
    if (!program_) return;
    // Sends the signal, then waits up to 30 seconds for the process to end.
    program_->signal(signalNumber);
    program_->wait(30000);
}

int RtmpTestServer::stop() { return program_ ? program_->stop() : -1; }

void RtmpTestServer::signal(int signalNumber) {
    if (program_) program_->signal(signalNumber);
}

int RtmpTestServer::wait(int timeoutMs) { return program_ ? program_->wait(timeoutMs) : -1; }

bool RtmpTestServer::started() {
    // Waits up to 60 seconds for the log line that names this server's RTMP port.
    return waitForLog("start up rtmp service at " + std::to_string(port_), 60000);
}

bool RtmpTestServer::httpStarted() {
    return waitForLog("start up http service at " + std::to_string(httpPort_), 60000);
}

std::string RtmpTestServer::httpUrl(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + target;
}

std::string RtmpTestServer::url(const std::string& path) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string RtmpTestServer::log() const { return readWholeFile(folder_.file("logs/rtmpServer.log")); }

bool RtmpTestServer::waitForLog(const std::string& text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Rereads the whole log every 20 ms until the text shows or the deadline passes. Once the
    // process stops running, it reads one last time, so a line written just before exit still
    // counts without waiting out the timeout.
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(text) != std::string::npos) return true;
        if (!running()) return log().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
