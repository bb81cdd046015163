// How an XML file that the programs rewrite is found to be: loaded, missing, not readable now, or damaged;
// and what a change does with each.
#include "common/XmlFilePublish.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnreadableFile.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using testsupport::readWholeFile;
using testsupport::TempFolder;
using testsupport::Unreadable;
using testsupport::UnreadableFile;
using testsupport::writeWholeFile;

// Only a regular file read whole is parsed. A folder used to end the process (TinyXML's buffer sized by
// the folder's end offset) and a FIFO would hold the reader forever; neither is a damaged file.
TEST(XmlFileLoad, EachFileIsLoadedMissingUnreadableOrDamaged) {
    TempFolder folder;
    writeWholeFile(folder.file("good.xml"), "<root><a x=\"1\"/></root>");
    writeWholeFile(folder.file("broken.xml"), "<root>\n<a x=\"1></root>");
    writeWholeFile(folder.file("cut.xml"), "<root><a x=\"1\"/>");
    writeWholeFile(folder.file("empty.xml"), "");
    writeWholeFile(folder.file("rootless.xml"), "<?xml version=\"1.0\"?>\n<!-- none -->\n");
    ASSERT_EQ(::mkdir(folder.file("folder.xml").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(folder.file("fifo.xml").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(folder.file("loop.xml").c_str(), folder.file("loop.xml").c_str()), 0);
    struct Case {
        const char* name;
        XmlFileState state;
        std::string reason;
    };
    const Case cases[] = {
        {"good.xml", XmlFileState::Loaded, ""},
        {"missing.xml", XmlFileState::Missing, "is missing"},
        {"folder.xml", XmlFileState::Unreadable, "is not a regular file"},
        {"fifo.xml", XmlFileState::Unreadable, "is not a regular file"},
        {"loop.xml", XmlFileState::Unreadable, testsupport::unreadableReason(Unreadable::LinkLoop)},
        {"broken.xml", XmlFileState::Damaged, "does not parse (line 2, column 4: Error parsing Element.)"},
        {"cut.xml", XmlFileState::Damaged, "does not parse (at its end: Error reading Element value.)"},
        {"empty.xml", XmlFileState::Damaged, "is empty"},
        {"rootless.xml", XmlFileState::Damaged, "has no root element"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TiXmlDocument document;
        const XmlFileLoad load = loadXmlFile(document, folder.file(test.name));
        EXPECT_EQ(load.state, test.state);
        EXPECT_EQ(load.reason, test.reason);
        if (test.state == XmlFileState::Loaded) {
            ASSERT_NE(document.RootElement(), nullptr);
            EXPECT_STREQ(document.RootElement()->Value(), "root");
        }
    }
    // A process out of descriptors cannot open the good file: not a damaged file either.
    TiXmlDocument document;
    XmlFileLoad load;
    {
        testsupport::ScarceDescriptors scarce(0);
        load = loadXmlFile(document, folder.file("good.xml"));
    }
    EXPECT_EQ(load.state, XmlFileState::Unreadable);
    EXPECT_EQ(load.reason, testsupport::unreadableReason(Unreadable::NoDescriptors));
}

// A change of a file that cannot be read now is refused with the reason, and the file is left exactly as
// it is, whatever is done with damaged files.
TEST(XmlFileLoad, AChangeOfAFileThatCannotBeReadIsRefusedAndTheFileStays) {
    TempFolder folder;
    const std::string path = folder.file("tasks.xml");
    for (Unreadable way : testsupport::kUnreadableWays) {
        for (DamagedXmlFile damaged : {DamagedXmlFile::SetAsideAndStartAnew, DamagedXmlFile::LeaveAlone}) {
            SCOPED_TRACE(testsupport::unreadableName(way));
            UnreadableFile file(way, path, "<root><item id=\"1\" /></root>\n");
            testsupport::LogCapture log;
            bool loaded = true;
            TiXmlDocument document;
            file.whileUnreadable([&] { loaded = loadXmlForChange(document, path, "root", "started tasks", damaged); });
            EXPECT_FALSE(loaded);
            EXPECT_EQ(file.changes(), "");
            EXPECT_TRUE(log.contains("ERROR started tasks: " + path + " " + testsupport::unreadableReason(way) +
                                     ": the change is refused and the file is not written"))
                << log.text();
        }
    }
}

// A damaged file is moved aside to the first free name, never over one kept aside before; once every
// name is taken the change is refused and the file stays.
TEST(XmlFileLoad, ADamagedFileIsSetAsideWithoutReplacingAnEarlierOne) {
    TempFolder folder;
    const std::string path = folder.file("tasks.xml");
    for (int event = 0; event < 10; ++event) {
        const std::string damaged = "<root><item id=\"" + std::to_string(event) + "\"";
        writeWholeFile(path, damaged);
        testsupport::LogCapture log;
        TiXmlDocument document;
        ASSERT_TRUE(loadXmlForChange(document, path, "tasks", "test"));
        ASSERT_NE(document.RootElement(), nullptr);
        EXPECT_STREQ(document.RootElement()->Value(), "tasks");
        EXPECT_EQ(document.RootElement()->FirstChild(), nullptr);
        const std::string aside = path + ".bak" + (event == 0 ? "" : "." + std::to_string(event));
        EXPECT_EQ(readWholeFile(aside), damaged);
        EXPECT_TRUE(log.contains("WARN test: " + path + " does not parse, kept as " + aside)) << log.text();
    }
    EXPECT_EQ(readWholeFile(path + ".bak"), "<root><item id=\"0\"") << "the first set-aside is never replaced";

    writeWholeFile(path, "<root><item id=\"10\"");
    testsupport::LogCapture log;
    TiXmlDocument document;
    EXPECT_FALSE(loadXmlForChange(document, path, "tasks", "test"));
    EXPECT_EQ(readWholeFile(path), "<root><item id=\"10\"");
    EXPECT_TRUE(log.contains("ERROR test: " + path + " does not parse (line 1, column 13: Error parsing Element.) and "
                             "cannot be kept aside (File exists): the change is refused"))
        << log.text();
}

TEST(XmlFileLoad, AnotherProgramsFileIsLeftAloneWhenMissingOrDamaged) {
    TempFolder folder;
    const std::string path = folder.file("index.xml");
    TiXmlDocument document;
    EXPECT_FALSE(loadXmlForChange(document, path, "root", "test", DamagedXmlFile::LeaveAlone));
    EXPECT_FALSE(std::filesystem::exists(path));
    writeWholeFile(path, "<root><record");
    testsupport::LogCapture log;
    EXPECT_FALSE(loadXmlForChange(document, path, "root", "test", DamagedXmlFile::LeaveAlone));
    EXPECT_EQ(readWholeFile(path), "<root><record");
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
    EXPECT_EQ(log.text(), "");
}

}  // namespace
