#pragma once

#include <map>
#include <memory>
#include <string>

#include "server/remote/TransferEngineRequests.h"

class IoSession;
class LiveInfo;
class ServerStartupInfo;
struct OutputStreamEntry;
struct RegisterInfo;

// The administration commands of the media server. Stateless: the admin port holds one, the command
// line, the HTTP APIs and the cluster code make one where they need it, and every instance behaves the
// same; what the commands read of the running server comes through adminServices() (AdminServices.h).
// Every operation runs on its caller's thread, several at once; none may run on an event loop, since
// commands read and write files and wait for other programs.
//
// Replies are texts: "ok", "error", "0"/"1", "true"/"false", a decimal number, JSON text (compact,
// members sorted, a newline at the end), or "" when the program a command is forwarded or relayed to
// is not registered or does not answer, or a file cannot be read.
class AdminHandler {
public:
    // The longest a command waits for another program: "GetStreamInfo" for the transfer program's answer.
    static constexpr int kLongestWaitMs = TransferEngineRequests::kStreamInfoTimeoutMs;

    // Runs one command by its exact name and returns its reply; an unknown name logs "unknown command
    // <name>" at debug level and gives "error". `connection` is the caller's session (not used).
    // `clientApi` is true only for the HTTP client API. `fromAdminPort` is true only for the admin
    // port, whose callers are cluster members: only they are told the server's own key.
    std::string dispatch(IoSession* connection, const std::string& command, const std::string& body, bool clientApi,
                         bool fromAdminPort = false);

    // The admin port's "Register": the registry takes the record and gives it the next id.
    int registerEngine(std::unique_ptr<RegisterInfo> info);
    // The admin port's "Ping": refreshes the registration and replaces its data; false for an unknown id.
    bool pingEngine(int id, const std::string& data);

    // Sends the play-list split job "splitPlayItemLive" with the body to the registered transfer program
    // and waits for its reply, which is not looked at; without a transfer program the job is dropped
    // with a warning.
    void sendSplitPlayItemLive(const std::string& body);
    // Sends a command with an empty body to the registered cluster node (any registration) with that id,
    // with the node's key; the node's reply, or "" (with a warning when the id is not registered).
    std::string forwardToNode(const std::string& command, const std::string& body, int nodeId);

    // The live channels of conf/liveinfo.xml, the running server following each change. Each change is
    // made under configMutex from the file's load to its publication (temporary file and rename); then
    // the play list goes to the transfer program as a split job (no network call under the mutex), the
    // running streams follow and the store is re-read. Must not be called with configMutex held.
    // Add gives the channel the next id (taken from the file under the mutex, so that two adds never
    // share one) and the clock's date, and starts the streams the server feeds itself; it adds nothing
    // when the file holds that app/name already (checked under the same mutex).
    // Each returns false, with the running server unchanged, when the file was not changed (no such
    // channel, or the file could not be saved).
    [[nodiscard]] bool addLiveInfo(const LiveInfo& channel);
    // Rewrites the channel with the record's id and adjusts its stream.
    [[nodiscard]] bool editLiveInfo(const LiveInfo& channel);
    // Removes the channel with the record's id and closes its stream.
    [[nodiscard]] bool delLiveInfo(const LiveInfo& channel);

    // The running streams of an added, edited or deleted channel (with no configuration lock held).
    // Start: a play-list stream (`right` 4 or 5) and a pulled stream (not pushed, not lazily pulled, a
    // pull URL), both under `id`.
    void startChannelStreams(const LiveInfo& channel, int id);
    // Brings the running stream of app/name in line with the edited channel: TS and HLS outputs,
    // liveProperty and recordType changes, play list or replacement windows; a pulled stream is closed
    // and started again (or only closed, when the channel is now lazily pulled or pushed).
    void applyChannelEdit(const LiveInfo& channel, int oldRecordType, int oldLiveProperty);
    // Closes the first registered stream with that live id, stopping its recording.
    void closeChannelStream(int id);

    // Recording of a live stream on request: the registry's reply ("" when no such live stream).
    std::string startRecord(const std::string& app, const std::string& name, const std::string& recordFile,
                            const std::map<std::string, std::string>& recordAttributes);
    // Stops the live stream's recording; without such a stream, closes the channel's record-index entries.
    // False when there was no stream and the record index could not be read or saved (nothing changed).
    // A stop within the window of a recording the recording manager started by its schedule says so.
    [[nodiscard]] bool stopRecord(const std::string& app, const std::string& name);

    // A VOD address "/app/file[?query]" as the path of an existing file in the application's folder, or
    // "" (no application, a name that would leave its folder, no such file).
    std::string resolveVodPath(const std::string& address);
    // The application's transcoded output of that name, or null.
    std::unique_ptr<OutputStreamEntry> findVodOutputProfile(const std::string& address, const std::string& outputName);

    // conf/security.xml: each Set writes its section (creating the file, root or section as needed;
    // mode 0600); the cross-domain and access-policy setters also change the running HTTP filters.
    // Each Get reads its section from the file: compact JSON and a newline, or the section's default
    // text (no newline) when the file or the section is missing.
    // A Set returns false, with the file and the running filters unchanged, when the file could not be
    // written; the running filters change under the same lock, after the file.
    [[nodiscard]] bool setSSOConfiguration(const std::string& url, const std::string& headerName);
    std::string getSSOConfiguration();
    [[nodiscard]] bool setCrossDomainAccessInfo(bool allow, const std::string& domain);
    std::string getCrossDomainAccessInfo();
    [[nodiscard]] bool setAccessPolicyInfo(bool allowIP, const std::string& domains);
    std::string getAccessPolicyInfo();
    // Rewrites the ports, socket sizes and thumbnail settings of conf/startup.xml from `info` (every
    // other element stays); false, with the file untouched, when the file cannot be read or written.
    // The running settings do not change: the new values apply at the next start.
    bool setStartupInfo(const ServerStartupInfo& info);

    // Whether the MP4 file can be streamed as it is; prints the result's JSON text and returns its code
    // (Mp4CheckResult). Prints on standard output (not to the log): the command line calls it.
    int CheckMp4File(const std::string& path);
    // Rewrites the MP4 file with its media data last. The old file is replaced only once the new one is
    // complete: it is kept as path + ".bak" (never replacing an existing backup) while the new file
    // takes its name, and the backup is deleted at the end. True when the rewritten file has replaced
    // the old one; otherwise both are as they were.
    bool RepairMp4File(const std::string& path);
};
