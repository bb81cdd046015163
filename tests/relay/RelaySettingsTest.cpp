#include "relay/RelaySettings.h"

#include "common/JsonText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace {

using testsupport::writeWholeFile;

std::optional<RelayStartupSettings> loadText(const testsupport::TempFolder& folder, const std::string& text) {
    writeWholeFile(folder.file("startup.xml"), text);
    return loadRelayStartupSettings(folder.file("startup.xml"));
}

TEST(RelayStartupSettings, ThumbnailTemplatesFromTheFirstImgOnWithDefaults) {
    testsupport::TempFolder folder;
    const auto settings = loadText(folder,
                                   "<anyRoot><port>1935</port><video enable=\"true\"><imgs><other/><img/>"
                                   "<img type=\"png\" size=\"160x120\"/><pic size=\"640\"/><img size=\"axb\"/>"
                                   "</imgs></video></anyRoot>");
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->hasPort);
    EXPECT_EQ(settings->port, 1935);
    EXPECT_TRUE(settings->thumbnailsEnabled);
    // The element before the first img is not counted; every element after it is, whatever its name;
    // a size without "x" keeps 300 by 200, and a text that is no number gives 0.
    EXPECT_EQ(toJsonText(settings->thumbnailTemplates),
              "[{\"height\":200,\"outFile\":\"jpg\",\"url\":\"\",\"width\":300},"
              "{\"height\":120,\"outFile\":\"png\",\"url\":\"\",\"width\":160},"
              "{\"height\":200,\"outFile\":\"jpg\",\"url\":\"\",\"width\":300},"
              "{\"height\":0,\"outFile\":\"jpg\",\"url\":\"\",\"width\":0}]\n");
}

TEST(RelayStartupSettings, EnableMustBeExactlyTrueAndPortMayBeMissing) {
    testsupport::TempFolder folder;
    for (const char* video : {"<video enable=\"TRUE\"/>", "<video/>", ""}) {
        const auto settings = loadText(folder, std::string("<startup>") + video + "</startup>");
        ASSERT_TRUE(settings) << video;
        EXPECT_FALSE(settings->thumbnailsEnabled) << video;
        EXPECT_FALSE(settings->hasPort);
        EXPECT_EQ(settings->thumbnailTemplates.size(), 0u);
    }
}

TEST(RelayStartupSettings, MissingOrRootlessFileIsUnavailable) {
    testsupport::TempFolder folder;
    EXPECT_FALSE(loadRelayStartupSettings(folder.file("absent.xml")));
    EXPECT_FALSE(loadText(folder, "<?xml version=\"1.0\"?>\n<!-- nothing -->\n"));
    EXPECT_FALSE(loadText(folder, "not xml at all"));
}

struct AddressCase {
    const char* name;
    int argc;
    const char* transferSettings;  // null: no conf/zelkrelay.xml
    const char* host;
    int port;
    const char* key;
};

TEST(ChooseServerAddress, WatchdogModeOrTheSettingsFile) {
    const AddressCase cases[] = {
        {"watchdog mode ignores the file", 2, "<c><serverIp>10.0.0.9</serverIp><key>k</key></c>", "127.0.0.1", 1936, ""},
        {"no file", 1, nullptr, "127.0.0.1", 1936, ""},
        {"rootless file", 1, "<!-- none -->", "127.0.0.1", 1936, ""},
        {"loopback keeps no key", 1, "<c><serverIp>127.0.0.1</serverIp><serverPort>7001</serverPort><key>k</key></c>",
         "127.0.0.1", 7001, ""},
        {"remote with key", 3, "<c><serverIp>10.0.0.9</serverIp><serverPort>7001</serverPort><key>k</key></c>",
         "10.0.0.9", 7001, "k"},
        {"no serverPort", 1, "<c><serverIp>10.0.0.9</serverIp></c>", "10.0.0.9", 1936, ""},
    };
    RelayStartupSettings startup;
    startup.hasPort = true;
    startup.port = 1935;
    for (const AddressCase& entry : cases) {
        testsupport::TempFolder folder;
        if (entry.transferSettings != nullptr) writeWholeFile(folder.file("zelkrelay.xml"), entry.transferSettings);
        testsupport::LogCapture log;
        const ServerAddress address = chooseServerAddress(entry.argc, startup, folder.file("zelkrelay.xml"));
        EXPECT_EQ(address.host, entry.host) << entry.name;
        EXPECT_EQ(address.port, entry.port) << entry.name;
        EXPECT_EQ(address.key, entry.key) << entry.name;
        EXPECT_FALSE(log.contains("k</key>"));
    }
}

TEST(ChooseServerAddress, WithoutPortTheAdminPortIsZero) {
    const ServerAddress address = chooseServerAddress(2, RelayStartupSettings{}, "/nonexistent/zelkrelay.xml");
    EXPECT_EQ(address.port, 0);
}

}  // namespace
