#include "common/XmlFilePublish.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <sys/stat.h>

using testsupport::TempFolder;

// What stands where an XML file is expected: only a regular file is parsed. A folder used to end the
// process (TinyXML's buffer sized by the folder's end offset) and a FIFO would hold the reader forever.
TEST(XmlFileLoad, OnlyARegularFileIsParsed) {
    TempFolder folder;
    testsupport::writeWholeFile(folder.file("good.xml"), "<root><a x=\"1\"/></root>");
    testsupport::writeWholeFile(folder.file("broken.xml"), "<root><a");
    ASSERT_EQ(::mkdir(folder.file("folder.xml").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(folder.file("fifo.xml").c_str(), 0644), 0);
    struct Case {
        const char* name;
        bool loads;
    };
    for (const Case& test : {Case{"good.xml", true}, Case{"broken.xml", false}, Case{"folder.xml", false},
                             Case{"fifo.xml", false}, Case{"missing.xml", false}}) {
        SCOPED_TRACE(test.name);
        TiXmlDocument document;
        EXPECT_EQ(loadXmlFile(document, folder.file(test.name)), test.loads);
        if (test.loads) {
            ASSERT_NE(document.RootElement(), nullptr);
            EXPECT_STREQ(document.RootElement()->Value(), "root");
        }
    }
}

// A folder where a rewritten file belongs is set aside like a damaged file, and a new document begins.
TEST(XmlFileLoad, AFolderInPlaceOfAFileForChangeIsSetAside) {
    TempFolder folder;
    const std::string path = folder.file("tasks.xml");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    TiXmlDocument document;
    ASSERT_TRUE(loadXmlForChange(document, path, "tasks", "test"));
    ASSERT_NE(document.RootElement(), nullptr);
    EXPECT_STREQ(document.RootElement()->Value(), "tasks");
    struct stat kept {};
    ASSERT_EQ(::stat((path + ".bak").c_str(), &kept), 0);
    EXPECT_TRUE(S_ISDIR(kept.st_mode));
}
