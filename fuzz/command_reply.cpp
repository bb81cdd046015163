// The client side of the command channel between the programs from the peer's bytes: a request goes out
// through SendCommandClient to a peer on a loopback address, which answers with the input's bytes (the
// reply's byte count and body as the peer writes them, or anything else) and ends its side; the client
// frames the reply, and the server's requests to the transfer program read what it gives back (a
// stream's duration, the end of a split).
//
// Input: a byte choosing the request (kRequests, modulo its size), then the peer's bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/SendCommandClient.h"
#include "fuzz/CommandPeer.h"
#include "server/config/OutputStreamEntry.h"
#include "server/remote/RegisterManager.h"
#include "server/remote/TransferEngineRequests.h"

namespace {

// The peers: one at the address the programs send no key to, one at another loopback address, towards
// which a request carries its key frame.
struct Peers {
    Peers() : registry(60000, 0) {
        auto engine = std::make_unique<RegisterInfo>();
        engine->protocol = TransferEngineRequests::kProtocol;
        engine->ip = "127.0.0.1";
        engine->commandPort = local.port();
        (void)registry.registerInfo(std::move(engine));
    }
    fuzzsupport::CommandPeer local{"127.0.0.1"};
    fuzzsupport::CommandPeer remote{"127.0.0.2"};
    RegisterManager registry;  // the transfer program registered at the local peer
};

using Request = void (*)(Peers&);

const Request kRequests[] = {
    [](Peers& peers) { (void)SendCommandClient("127.0.0.1", peers.local.port()).send("GetCpuUsage", ""); },
    [](Peers& peers) {
        (void)SendCommandClient("127.0.0.2", peers.remote.port()).sendWithKey("QueryVodFileExist", "vod^film.avi", "key");
    },
    [](Peers& peers) { (void)TransferEngineRequests::GetFileDuration("/data/vod/film.avi", peers.registry); },
    [](Peers& peers) {
        (void)TransferEngineRequests::SplitFile("/data/vod/film.avi", 2, 60, 120, nullptr, false, peers.registry);
    },
    [](Peers& peers) {
        OutputStreamEntry profile;
        profile.name = "hd";
        (void)TransferEngineRequests::SplitFile("/data/vod/film.avi", 3, 120, 180, &profile, true, peers.registry);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Peers* peers = new Peers;  // never destroyed: the peers' threads serve to the end
    if (size < 1 || size > (1 << 20)) return 0;
    const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    peers->local.setReplies({reply});
    peers->remote.setReplies({reply});
    kRequests[data[0] % (sizeof(kRequests) / sizeof(kRequests[0]))](*peers);
    peers->local.settle();
    peers->remote.settle();
    return 0;
}
