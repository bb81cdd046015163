// The settings files' loads: what counts as broken, what the error line says of it, and the refusal of
// a rewrite.
#include "server/config/SettingsFile.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <filesystem>

namespace {

using testsupport::writeWholeFile;

TEST(SettingsFileTest, ABrokenFileIsLoggedWithWhereAndWhyItFailed) {
    const struct {
        const char* text;  // null: a folder in the file's place
        const char* reason;
    } cases[] = {
        // A missing quote: TinyXML reads on to the next quote and fails on the attributes there.
        {"<lives><live id=\"1\" appname=\"live\" />\n<live id=\"3\" appname=\"live livename=\"x\" />\n</lives>",
         "does not parse (line 2, column 39: Error reading Attributes.)"},
        {"<vods><vod id=\"1\"", "does not parse (line 1, column 12: Error parsing Element.)"},
        // Where the text ends too early TinyXML gives no line.
        {"<startup><port>1</port>", "does not parse (at its end: Error reading Element value.)"},
        {"", "is empty"},
        {"<?xml version=\"1.0\"?>\n<!-- no element -->\n", "has no root element"},
        // TinyXML would size its buffer for a folder as the largest file there can be.
        {nullptr, "is not a regular file"},
    };
    testsupport::TempFolder folder;
    const std::string path = folder.file("settings.xml");
    for (const auto& c : cases) {
        std::filesystem::remove_all(path);
        if (c.text != nullptr) {
            writeWholeFile(path, c.text);
        } else {
            std::filesystem::create_directory(path);
        }
        testsupport::LogCapture log;
        TiXmlDocument document;
        EXPECT_EQ(loadSettingsFile(document, path), SettingsFileLoad::Broken) << c.reason;
        EXPECT_TRUE(log.contains("ERROR settings file " + path + " " + c.reason + ": none of its settings are used"))
            << log.text();

        TiXmlDocument again;
        EXPECT_FALSE(loadSettingsForRewrite(again, path, "root", "AddThing"));
        EXPECT_TRUE(log.contains("ERROR AddThing: settings file " + path + " " + c.reason +
                                 ": the change is refused and the file is not written"))
            << log.text();
    }
}

TEST(SettingsFileTest, AMissingFileIsNotBrokenButOnlyARootNameLetsARewriteStartIt) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("missing.xml");
    testsupport::LogCapture log;
    TiXmlDocument document;
    EXPECT_EQ(loadSettingsFile(document, path), SettingsFileLoad::Missing);
    EXPECT_EQ(log.text(), "");

    TiXmlDocument started;
    ASSERT_TRUE(loadSettingsForRewrite(started, path, "lives", "AddLive"));
    ASSERT_NE(started.RootElement(), nullptr);
    EXPECT_STREQ(started.RootElement()->Value(), "lives");
    EXPECT_EQ(started.RootElement()->FirstChild(), nullptr);

    TiXmlDocument refused;
    EXPECT_FALSE(loadSettingsForRewrite(refused, path, nullptr, "SetStartupInfo"));
    EXPECT_TRUE(log.contains("ERROR SetStartupInfo: settings file " + path + " is missing: the change is refused"))
        << log.text();

    writeWholeFile(path, "<lives><live id=\"1\" /></lives>");
    TiXmlDocument loaded;
    ASSERT_EQ(loadSettingsFile(loaded, path), SettingsFileLoad::Loaded);
    EXPECT_NE(loaded.RootElement()->FirstChildElement("live"), nullptr);
}

}  // namespace
