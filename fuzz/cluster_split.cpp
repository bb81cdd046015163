// A cluster node's delivery of an on-demand file that another node holds, from the other node's bytes:
// a client asks the HTTP port of a node (runType 1) for a file it does not have; the request entry
// finds the holding node (a command peer on loopback), which is asked over the command channel for the
// file's duration, its split length and the cut of each piece it lacks (HoldingNode: the replies are
// the input's, framing included), each piece is downloaded (the program folder's downloader copies the
// input's piece bytes) and checked against the size the node gave, and the pieces go out as one FLV
// stream (ClusterSplit over SplitPieceGate, SplitPieceRun and SplitStreamSender: the piece's metadata,
// its tags re-stamped and paced). The node's split folder is removed after each input.
//
// Input: a byte whose low three bits give the number of node replies, each a 16-bit length and that
// many bytes, in the order the node is asked (GetVideoInfo, GetClusterSplitSeconds, then SplitClusterFile
// per piece); a 16-bit length and the bytes of the piece the downloader fetches; then the client's
// bytes, handed to the port as one receive. Lengths are big-endian; what the input lacks reads as empty.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/CommandPeer.h"
#include "fuzz/HttpPort.h"
#include "fuzz/HttpPortClient.h"
#include "fuzz/InputFields.h"
#include "fuzz/ProgramFolder.h"
#include "http/HTTPIoHandler.h"
#include "http/HttpRemoteChecks.h"
#include "server/remote/RegisterInfo.h"

namespace {

namespace fs = std::filesystem;

// How long the client waits, past the last download of a piece, for what its request asked for: a
// piece's tags go out at once up to about two seconds of media, later ones wait for their time, which the
// client does not wait out (they would go the same way as those before them).
constexpr auto kWaitLimit = std::chrono::milliseconds(100);
constexpr const char* kPiece = "peer/piece.flv";

// Settings of a cluster node, and a VOD application with an output (a channel's split subfolder). The
// downloader is a script that copies the piece the input gave to where it is asked to.
const fuzzsupport::ProgramFolder& programFolder() {
    static const fuzzsupport::ProgramFolder folder(fuzzsupport::ProgramFolder::Files{
        {"conf/startup.xml", "<startup><http_buffer_size>1048576</http_buffer_size><runType>1</runType></startup>\n"},
        {"conf/vodinfo.xml",
         "<vods><vod id=\"2\" appname=\"vod\" datapath=\"\" alias=\"Files\" sso=\"false\" enableAdv=\"false\" "
         "createDate=\"2026-01-01 00:00:00\"><output name=\"hd\" width=\"1280\" height=\"720\" /></vod></vods>\n"},
        {"data/vod/notes.txt", "notes\n"},
    });
    static const bool downloader = [] {
        folder.write("zelkfetch", "#!/bin/sh\nexec /bin/cp \"" + folder.path() + kPiece + "\" \"$2\"\n");
        fs::permissions(folder.path() + "zelkfetch", fs::perms::owner_all);
        return true;
    }();
    (void)downloader;
    return folder;
}

// The holding node is the command peer, whatever the file.
class NodeOnPeer : public HttpRemoteChecks {
public:
    explicit NodeOnPeer(int commandPort) : m_commandPort(commandPort) {}
    bool checkSsoToken(const std::string&) override { return false; }
    bool queryVodFileExist(const std::string&, const std::string&, RegisterInfo& node) override {
        node.protocol = "zlk";
        node.ip = "127.0.0.1";
        node.commandPort = m_commandPort;
        node.httpPort = 8080;
        node.key = "node-key";
        node.id = 2;
        return true;
    }

private:
    const int m_commandPort;
};

struct Port {
    Port() : remote(peer.port()), http(remote, nullptr) {}

    fuzzsupport::CommandPeer peer{"127.0.0.1"};
    NodeOnPeer remote;
    fuzzsupport::HttpPort<HTTPIoHandler> http;
};

// Built once and never destroyed: the loop's and the peer's threads use them to the end.
Port& port() {
    static Port* made = [] {
        (void)programFolder();
        return new Port;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Port& node = port();
    const fuzzsupport::ProgramFolder& folder = programFolder();
    if (size > (1 << 20)) return 0;
    fuzzsupport::InputFields fields(data, size);
    std::vector<std::string> replies(fields.number(1) & 7);
    for (std::string& reply : replies) reply = fields.bytes(fields.number(2));
    folder.write(kPiece, fields.bytes(fields.number(2)));
    const std::string request = fields.rest();

    node.peer.setReplies(std::move(replies));
    {
        fuzzsupport::HttpPortClient client(node.http.handler, node.http.decoder, node.http.acceptor, kWaitLimit);
        client.send(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    }
    node.peer.settle();
    // The pieces this node fetched, and its split folders, go with the input.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder.path() + "data/vod", ignored)) {
        if (entry.path().filename() != "notes.txt") fs::remove_all(entry.path(), ignored);
    }
    return 0;
}
