// The built zelkfetch against one-request HTTP servers on loopback: what lands in the destination, the
// exit status, and that a failed download leaves neither a partial destination nor a temporary file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/FreePort.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "zelkfetch/FileDownload.h"

namespace {

using testsupport::LoopbackTcpPeer;
using testsupport::readUntil;
using testsupport::readWholeFile;
using testsupport::sendText;
using testsupport::TempFolder;
using testsupport::writeWholeFile;

// With ZELK_BUILD_DIR set, the binary built under its zelkfetch folder is run; without it, only
// the bare name is given and the spawn has to find the program.
std::string zelkfetchPath() {
    const char* build = std::getenv("ZELK_BUILD_DIR");
    return build == nullptr ? "zelkfetch" : std::string(build) + "/zelkfetch/zelkfetch";
}

// Runs zelkfetch to its end; its exit status.
int runZelkfetch(const std::vector<std::string>& arguments, const TempFolder& logs) {
    // The program comes first and the arguments follow in order; its output and errors go to
    // out.txt and err.txt in the logs folder, which is why the tests below leave those two names
    // out.
    std::vector<std::string> command = {zelkfetchPath()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    testsupport::SpawnedProgram program(command, logs.file("out.txt"), logs.file("err.txt"));
    return program.wait(60000);  // an instrumented program starting on a loaded machine takes seconds
}

// Names come in the order readdir gives them, so the tests compare either a single name or a
// count. A folder that cannot be opened yields an empty list.
std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(directory);
    }
    return names;
}

// Answers one GET with `reply` and then closes; keeps the request.
struct OneReplyServer {
    // The handler writes `request` from the peer's side, so it is read only after peer.join().
    // `request` is declared before `peer` and so is built before the handler can run; swapping the
    // two members would let it write a string not yet constructed.
    explicit OneReplyServer(const std::string& reply)
        : peer([this, reply](int fd) {
              request = readUntil(fd, "\r\n\r\n");
              sendText(fd, reply);
          }) {}
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer.port()) + path; }

    std::string request;
    LoopbackTcpPeer peer;
};

}  // namespace

TEST(Zelkfetch, DownloadsBodiesWithAndWithoutALength) {
    // More than one receive's worth, with every byte value.
    std::string large;
    // Each byte is (i*7 + i/251) & 0xFF. For example, i=1 gives 7, and i=251 gives (1757+1) & 0xFF
    // = 222.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) large.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
    struct Case {
        const char* name;
        std::string reply;
        std::string body;
    };
    // The cases are a body with a length, a body ended by the server's close, and an empty body;
    // all should end with exit status 0.
    const std::vector<Case> cases = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large, large},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe whole body", "the whole body"},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        OneReplyServer server(c.reply);
        EXPECT_EQ(runZelkfetch({server.url("/vod/a.mkv.vsplit/2.ada"), folder.file("2.ada")}, folder), 0) << c.name;
        server.peer.join();
        // rfind from position 0 returns 0 only when the request begins with this request line.
        EXPECT_EQ(server.request.rfind("GET /vod/a.mkv.vsplit/2.ada HTTP/1.1\r\n", 0), 0u) << server.request;
        EXPECT_TRUE(readWholeFile(folder.file("2.ada")) == c.body) << c.name;
        std::vector<std::string> names = folderNames(folder.path());
        // Once the two output files are dropped, only the destination may remain.
        names.erase(std::remove(names.begin(), names.end(), "out.txt"), names.end());
        names.erase(std::remove(names.begin(), names.end(), "err.txt"), names.end());
        EXPECT_EQ(names, std::vector<std::string>{"2.ada"}) << c.name << ": no temporary file is left";
    }
}

TEST(Zelkfetch, FailuresLeaveTheDestinationAsItWas) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly some bytes"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"no HTTP", "garbage\r\n\r\n"},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        writeWholeFile(folder.file("piece.ada"), "old piece");
        OneReplyServer server(c.reply);
        // Every failing reply ends with status 1, and the earlier contents must survive the
        // failure.
        EXPECT_EQ(runZelkfetch({server.url("/p"), folder.file("piece.ada")}, folder), 1) << c.name;
        EXPECT_EQ(readWholeFile(folder.file("piece.ada")), "old piece") << c.name;
        // The three are piece.ada, out.txt and err.txt.
        EXPECT_EQ(folderNames(folder.path()).size(), 3u) << c.name << ": piece.ada, out.txt, err.txt only";
    }
    TempFolder folder;
    // The port comes from freeTcpPort, so nothing is expected to listen on it and the connection
    // should fail.
    const std::string nobody = "http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/p";
    EXPECT_EQ(runZelkfetch({nobody, folder.file("piece.ada")}, folder), 1);
    EXPECT_NE(readWholeFile(folder.file("err.txt")).find("zelkfetch: "), std::string::npos);
    EXPECT_EQ(runZelkfetch({"https://127.0.0.1/p", folder.file("piece.ada")}, folder), 1) << "no TLS";
    EXPECT_EQ(runZelkfetch({"http://127.0.0.1/p", folder.file("no/such/folder/piece.ada")}, folder), 1);
    // A missing destination gives 2, kept apart from the 1 of a failed download.
    EXPECT_EQ(runZelkfetch({"http://127.0.0.1/p"}, folder), 2);
    EXPECT_EQ(folderNames(folder.path()).size(), 2u) << "nothing but the program's output files";
}

TEST(Zelkfetch, AStalledServerEndsTheDownloadAfterTheTimeOut) {
    TempFolder folder;
    // The server promises 100 bytes, sends 11, then blocks until the client hangs up, so only the
    // client's time-out can end the download.
    LoopbackTcpPeer stalled([](int fd) {
        readUntil(fd, "\r\n\r\n");
        sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes");
        char byte;
        (void)recv(fd, &byte, 1, 0);  // until the client hangs up
    });
    // A time-out of 300 ms is set here; the check below shows it took effect because the run ends
    // before the default time-out.
    FileDownload download(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(download.run("http://127.0.0.1:" + std::to_string(stalled.port()) + "/p", folder.file("p")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(FileDownload::kDefaultTimeoutMs))
        << "its own time-out, not the default";
    EXPECT_EQ(download.errorText(), "receive error");
    // Neither the destination nor a temporary file is left behind.
    EXPECT_TRUE(folderNames(folder.path()).empty());
}
