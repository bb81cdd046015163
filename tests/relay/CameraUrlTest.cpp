#include "relay/CameraUrl.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

// Answers 10.1.2.3 and remembers what it was asked.
class FakeResolver : public ICameraResolver {
public:
    bool resolve(const std::string& resolverHost, int resolverPort, const std::string& serial,
                 std::string& address) override {
        asked = resolverHost + "|" + std::to_string(resolverPort) + "|" + serial;
        address = "10.1.2.3";
        return answer;
    }
    bool answer = true;
    std::string asked;
};

TEST(CameraUrl, FormsAgainstAResolver) {
    struct Case {
        const char* url;
        const char* asked;
        const char* rewritten;
    };
    const Case cases[] = {
        {"rtsp://HKadmin@pw@resolver.example:7071//DS-1234:554/Streaming/101", "resolver.example|7071|DS-1234",
         "rtsp://admin:pw@10.1.2.3:554/Streaming/101"},
        {"rtsp://HKresolver.example:7071//DS-1234:554/live", "resolver.example|7071|DS-1234", "rtsp://10.1.2.3:554/live"},
        {"rtmp://HKuser@srv:80//SER:1935/app", "srv|80|SER", "rtmp://user:@10.1.2.3:1935/app"},
        // Without ':' after "HK" the service is asked with an empty host.
        {"rtsp://HKnothing", "|0|", "rtsp://10.1.2.3:"},
    };
    for (const Case& entry : cases) {
        FakeResolver resolver;
        std::string url = entry.url;
        EXPECT_TRUE(isCameraUrl(url));
        ASSERT_TRUE(resolveCameraUrl(url, resolver)) << entry.url;
        EXPECT_EQ(resolver.asked, entry.asked) << entry.url;
        EXPECT_EQ(url, entry.rewritten) << entry.url;
    }
}

TEST(CameraUrl, UnresolvedAndOrdinaryUrlsStayAsTheyAre) {
    FakeResolver refusing;
    refusing.answer = false;
    std::string url = "rtsp://HKadmin@pw@res:7071//SER:554/live";
    EXPECT_FALSE(resolveCameraUrl(url, refusing));
    EXPECT_EQ(url, "rtsp://HKadmin@pw@res:7071//SER:554/live");

    FakeResolver resolver;
    std::string plain = "rtsp://cam/live";
    EXPECT_FALSE(isCameraUrl(plain));
    EXPECT_FALSE(resolveCameraUrl(plain, resolver));
    EXPECT_EQ(resolver.asked, "");
}

TEST(CameraUrl, TheDefaultResolverFailsWithOneLineAndNoCredentials) {
    testsupport::LogCapture log;
    UnavailableCameraResolver resolver;
    std::string url = "rtsp://HKadmin@s3cret@res:7071//SER9:554/live";
    EXPECT_FALSE(resolveCameraUrl(url, resolver));
    EXPECT_TRUE(log.contains("ERROR camera address lookup of device SER9 at res:7071 failed: no camera address resolver"));
    EXPECT_FALSE(log.contains("s3cret"));
    EXPECT_FALSE(log.contains("admin"));
}

}  // namespace
