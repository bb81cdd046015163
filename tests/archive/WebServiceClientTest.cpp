// The web-service requests, byte for byte as a loopback HTTP peer receives them, and how replies and
// failures are told apart.
#include "archive/WebServiceClient.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/OneRequestHttpServer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using testsupport::OneRequestHttpServer;

// A complete reply whose body "ok" is exactly its Content-Length of 2; every exchange answers with
// it unless a test passes another reply.
const char kOk[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Each test gets a fresh temporary folder holding a ten-byte recording, and a record entry that
// points at it, so sizes and offsets in the expectations can be worked out by hand.
class WebService : public ::testing::Test {
protected:
    WebService() {
        // The space in the name shows that the file name is sent as it stands; the notification
        // and nttshift cases expect the full path, every other action the bare name.
        recording_ = folder_.file("rec 1.flv");
        // Ten bytes, so totleFileSize is 10 and a body sent from offset N is the last 10 - N
        // digits.
        testsupport::writeWholeFile(recording_, "0123456789");
        record_.id = "r1";
        record_.filePath = recording_;
        // Given with m_zeta first; the expected para line lists m_alpha first.
        record_.parameters = {{"m_zeta", "z"}, {"m_alpha", "a"}};
    }
    // Sends the request to a peer answering `reply`; the request as the peer received it.
    std::string exchange(const std::string& action, int64_t offset, std::string& result, std::string& response,
                         const std::string& reply = kOk) {
        // A new server per call gives each exchange its own port and its own captured request.
        OneRequestHttpServer server({reply});
        WebServiceClient client("127.0.0.1", server.port());
        client.setOffset(offset);
        // The result is empty on success and a short failure text otherwise; the reply body goes
        // into response.
        result = client.request(record_, action, "/svc/record", recording_, "12", "2026-12-14", response);
        // join() comes before request(), the order every test here keeps.
        server.join();
        return server.request();
    }
    // The start that every request shares. port_ stays 0 unless the test has stored its server's
    // port first, as the action cases do, so exchange() results are never compared with it.
    std::string head(const std::string& action) {
        return "POST /svc/record HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAccept: */*\r\naction:" +
               action + "\r\n";
    }

    testsupport::TempFolder folder_;
    std::string recording_;
    RecordIndexEntry record_;
    int port_ = 0;
};

TEST_F(WebService, EachActionSendsItsLinesInOrder) {
    // Parameters become JSON with the keys in order, and the line ends in a bare "\n" where the
    // other header lines end in "\r\n".
    const std::string para = "para:{\"m_alpha\":\"a\",\"m_zeta\":\"z\"}\n";
    // The actions that carry no file content send an empty form body.
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* action;
        int64_t offset;
        std::string lines;  // after the action line
    };
    // Upload at offset 4 sends 10 - 4 = 6 bytes "456789"; uptshift at 9 sends 1 byte "9"; media
    // from 0 sends all 10. totleFileSize is absent only for nttshift and deltshift.
    const Case cases[] = {
        {"notification", 0, "filename:" + recording_ + "\r\nliveId:12\r\n" + para + "totleFileSize:10\r\n" + form},
        {"query", 0, "filename:rec 1.flv\r\n" + para + "totleFileSize:10\r\n" + form},
        {"nttshift", 0, "filename:" + recording_ + "\r\nliveId:12\r\n" + para + form},
        {"qtshift", 0, "filename:rec 1.flv\r\ndate:2026-12-14\r\nliveId:12\r\n" + para + "totleFileSize:10\r\n" + form},
        {"deltshift", 0, "filename:rec 1.flv\r\ndate:2026-12-14\r\nliveId:12\r\n" + para + form},
        {"media", 0, "filename:rec 1.flv\r\n" + para +
                         "Content-Type: multipart/form-data\r\nContent-Length: 10\r\n\r\n0123456789"},
        {"upload", 4, "filename:rec 1.flv\r\nliveId:12\r\n" + para +
                          "totleFileSize:10\r\nContent-Type: multipart/form-data\r\nContent-Length: 6\r\n\r\n456789"},
        {"uptshift", 9, "filename:rec 1.flv\r\nliveId:12\r\n" + para +
                            "totleFileSize:10\r\nContent-Type: multipart/form-data\r\nContent-Length: 1\r\n\r\n9"},
    };
    for (const Case& c : cases) {
        OneRequestHttpServer server({kOk});
        // Stored so that head() writes the Host line with this case's port.
        port_ = server.port();
        WebServiceClient client("127.0.0.1", server.port());
        client.setOffset(c.offset);
        std::string response;
        EXPECT_EQ(client.request(record_, c.action, "/svc/record", recording_, "12", "2026-12-14", response), "")
            << c.action;
        server.join();
        // The whole request is compared byte for byte, so an added, dropped or reordered line
        // fails the case.
        EXPECT_EQ(server.request(), head(c.action) + c.lines) << c.action;
        EXPECT_EQ(response, "ok") << c.action;
    }
}

TEST_F(WebService, ARecordWithoutParametersSendsNull) {
    // With no parameters the para line carries null instead of an empty object.
    record_.parameters.clear();
    std::string result;
    std::string response;
    const std::string request = exchange("query", 0, result, response);
    // The search includes the neighbouring line ends, so it also checks that the null line ends in
    // a bare "\n" and comes before totleFileSize.
    EXPECT_NE(request.find("\r\npara:null\ntotleFileSize:10\r\n"), std::string::npos) << request;
}

TEST_F(WebService, RepliesAndTheirFailures) {
    struct Case {
        const char* what;
        std::string reply;
        std::string result;
        std::string response;
    };
    // A longer body is cut to its Content-Length (2 of "okXYZ"); without a length the body runs to
    // the close; a status other than 200 leaves response empty even though a body came; no blank
    // line, or fewer bytes than a status line, is a parse failure; an empty reply is a receive
    // failure.
    const Case cases[] = {
        {"a body cut to its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokXYZ", "", "ok"},
        {"a body up to the close", "HTTP/1.0 200 OK\r\n\r\n123", "", "123"},
        {"another status", "HTTP/1.0 500 Internal Server Error\r\n\r\nok", "return code 500", ""},
        {"no header end", "HTTP/1.0 200 OK\r\nContent-Length: 2", "parse fail", ""},
        {"shorter than a status line", "HTTP/1.0 20", "parse fail", ""},
        {"nothing", "", "recv fail", ""},
    };
    for (const Case& c : cases) {
        std::string result;
        std::string response;
        // Only the outcome matters here, so the captured request is dropped.
        exchange("query", 0, result, response, c.reply);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(response, c.response) << c.what;
    }
}

TEST_F(WebService, FileAndAddressFailuresSendNothingOrFailAtConnect) {
    std::string response;
    WebServiceClient nowhere("127.0.0.1", testsupport::freeTcpPort());
    // A free port with nothing listening.
    EXPECT_EQ(nowhere.request(record_, "query", "/", recording_, "", "", response), "connect fail");
    WebServiceClient named("localhost", 80);
    // A host name rather than a numeric address also ends in connect fail.
    EXPECT_EQ(named.request(record_, "query", "/", recording_, "", "", response), "connect fail");
    // Nothing listens on this port either, so every file or header result below comes from a check
    // made before any connection is tried.
    WebServiceClient client("127.0.0.1", testsupport::freeTcpPort());
    // The failure text is compared as the client writes it.
    EXPECT_EQ(client.request(record_, "upload", "/", folder_.file("missing.flv"), "", "", response), "file not exit");
    // Ten is the recording's whole size, so no byte is left to send from the offset.
    client.setOffset(10);
    EXPECT_EQ(client.request(record_, "upload", "/", recording_, "", "", response), "file seek end");
    EXPECT_EQ(client.request(record_, "media", "/", recording_, "", "", response), "file seek end");
    EXPECT_EQ(client.request(record_, "qtshift", "/", recording_, "", "", response), "file seek end");
    // Values that would end a header line early.
    EXPECT_EQ(client.request(record_, "deltshift", "/", recording_, "1\r\nX: y", "", response), "header refused");
    EXPECT_EQ(client.request(record_, "deltshift", "/", recording_, "", "2026\n", response), "header refused");
    EXPECT_EQ(client.request(record_, "deltshift", "/", folder_.file("a\rb.flv"), "", "", response), "header refused");
}

TEST_F(WebService, AServiceThatNeverAnswersIsGivenUpAfterTheTimeOut) {
    // The service reads the request and then waits, silent, until the client hangs up.
    testsupport::LoopbackTcpPeer silent([](int fd) {
        // A query ends with its blank line, since its form body has Content-Length 0.
        testsupport::readUntil(fd, "\r\n\r\n");
        char byte;
        ::recv(fd, &byte, 1, 0);
    });
    WebServiceClient client("127.0.0.1", silent.port());
    // With 300 ms the receive gives up long before the 5 s bound checked below.
    client.setTimeoutMs(300);
    std::string response;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request(record_, "query", "/", recording_, "", "", response), "recv fail");
    // Well before any wait of the service's own could end it: the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
}

TEST_F(WebService, AFileAbove4GiBHas64BitSizesAndSendsFromTheOffset) {
    const std::string big = folder_.file("big.flv");
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 5 × 1024³ = 5368709120, above 2³² = 4294967296, so a size or offset held in 32 bits would
    // come out wrong.
    const int64_t size = 5LL * 1024 * 1024 * 1024;
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: no disk space taken
    // Marks the last four bytes, so the test can see that the body ends exactly at the end of the
    // file.
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
    OneRequestHttpServer server({kOk});
    WebServiceClient client("127.0.0.1", server.port());
    // The offset leaves exactly 1000 bytes to send.
    client.setOffset(size - 1000);
    std::string response;
    EXPECT_EQ(client.request(record_, "upload", "/u", big, "12", "", response), "");
    server.join();
    const std::string request = server.request();
    EXPECT_NE(request.find("totleFileSize:5368709120\r\n"), std::string::npos) << request.substr(0, 400);
    EXPECT_NE(request.find("Content-Length: 1000\r\n\r\n"), std::string::npos);
    // The body starts after the first blank line; its length must equal Content-Length.
    const size_t body = request.find("\r\n\r\n") + 4;
    EXPECT_EQ(request.size() - body, 1000u);
    EXPECT_EQ(request.substr(request.size() - 4), "tail");
}

TEST(WebServiceUrl, SplitsHostPortAndPath) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"http://10.0.0.5:8090/svc/record", "10.0.0.5", 8090, "/svc/record"},
        {"http://10.0.0.5:8090", "10.0.0.5", 0, ""},
        {"http://10.0.0.5/svc", "", 0, ""},
        {"10.0.0.5:8090/svc", "", 0, ""},
    };
    for (const Case& c : cases) {
        const WebServiceAddress address = splitWebServiceUrl(c.url);
        EXPECT_EQ(address.host, c.host) << c.url;
        EXPECT_EQ(address.port, c.port) << c.url;
        EXPECT_EQ(address.path, c.path) << c.url;
    }
}

TEST(WebServiceUrl, WholeNumbers) {
    int64_t value = 0;
    // Spaces around the digits are allowed, and the optional pointer receives the value.
    EXPECT_TRUE(isWholeNumber(" 42 ", &value));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(isWholeNumber("-1"));
    // A value beyond 32 bits is still whole and is kept in full.
    EXPECT_TRUE(isWholeNumber("5368709120", &value));
    EXPECT_EQ(value, 5368709120LL);
    // Empty, blank, a lone sign, trailing letters, a decimal point, and twenty digits past the
    // 64-bit range are all refused.
    for (const char* text : {"", " ", "+", "4x", "1.5", "ok", "99999999999999999999"}) {
        EXPECT_FALSE(isWholeNumber(text)) << text;
    }
    // Built with an explicit length of 4, so the NUL lies inside the text; a C string would stop
    // after "7".
    EXPECT_FALSE(isWholeNumber(std::string("7\0 1", 4)));
}

}  // namespace
