#include "relay/RelaySettings.h"

#include "common/JsonText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnreadableFile.h"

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

TEST(RelayStartupSettings, MissingRootlessOrUnreadableFileIsUnavailableWithItsReason) {
    testsupport::TempFolder folder;
    testsupport::LogCapture log;
    EXPECT_FALSE(loadRelayStartupSettings(folder.file("absent.xml")));
    EXPECT_TRUE(log.contains("ERROR " + folder.file("absent.xml") + " is missing")) << log.text();
    EXPECT_FALSE(loadText(folder, "<?xml version=\"1.0\"?>\n<!-- nothing -->\n"));
    EXPECT_TRUE(log.contains("ERROR " + folder.file("startup.xml") + " has no root element")) << log.text();
    EXPECT_FALSE(loadText(folder, "not xml at all"));
    (void)loadText(folder, "<startup />");  // the sanitizers' type check opens a pipe the first time
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        SCOPED_TRACE(testsupport::unreadableName(way));
        testsupport::UnreadableFile file(way, folder.file("startup.xml"), "<startup><port>1935</port></startup>");
        std::optional<RelayStartupSettings> settings;
        file.whileUnreadable([&] { settings = loadRelayStartupSettings(folder.file("startup.xml")); });
        EXPECT_FALSE(settings);
        EXPECT_TRUE(log.contains("ERROR " + folder.file("startup.xml") + " " + testsupport::unreadableReason(way)))
            << log.text();
    }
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
        const std::optional<ServerAddress> address = chooseServerAddress(entry.argc, startup, folder.file("zelkrelay.xml"));
        ASSERT_TRUE(address) << entry.name;
        EXPECT_EQ(address->host, entry.host) << entry.name;
        EXPECT_EQ(address->port, entry.port) << entry.name;
        EXPECT_EQ(address->key, entry.key) << entry.name;
        EXPECT_FALSE(log.contains("k</key>"));
    }
}

// A settings file that is there but cannot be read now names no server that could be taken instead.
TEST(ChooseServerAddress, AFileThatCannotBeReadGivesNoServer) {
    testsupport::TempFolder folder;
    RelayStartupSettings startup;
    startup.hasPort = true;
    startup.port = 1935;
    const std::string path = folder.file("zelkrelay.xml");
    writeWholeFile(path, "<c />");
    (void)chooseServerAddress(1, startup, path);  // the sanitizers' type check opens a pipe the first time
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        SCOPED_TRACE(testsupport::unreadableName(way));
        testsupport::UnreadableFile file(way, path, "<c><serverIp>10.0.0.9</serverIp></c>");
        testsupport::LogCapture log;
        std::optional<ServerAddress> address;
        file.whileUnreadable([&] { address = chooseServerAddress(1, startup, path); });
        EXPECT_FALSE(address);
        EXPECT_TRUE(log.contains("ERROR " + path + " " + testsupport::unreadableReason(way) +
                                 ": the server it names is not known"))
            << log.text();
        EXPECT_EQ(chooseServerAddress(2, startup, path)->port, 1936) << "watchdog mode does not read it";
    }
}

TEST(ChooseServerAddress, WithoutPortTheAdminPortIsZero) {
    const std::optional<ServerAddress> address = chooseServerAddress(2, RelayStartupSettings{}, "/nonexistent/zelkrelay.xml");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->port, 0);
}

}  // namespace
