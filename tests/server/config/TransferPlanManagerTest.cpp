#include "server/config/TransferPlanManager.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnreadableFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

const char* const kHdBody =
    R"({"id":"99","name":"hd","vTransfer":true,"aTransfer":false,"width":1280,"height":720,)"
    R"("frameRate":25,"gop":50,"vBitRate":2000000,"sampleRate":44100,"aBitRate":128000,"channel":2})";

class TransferPlanManagerTest : public ::testing::Test {
protected:
    testsupport::TempFolder folder;
    std::string path = folder.file("transferPlan.xml");
};

TEST_F(TransferPlanManagerTest, AddEditDeleteRoundTripThroughTheFile) {
    TransferPlanManager plans(path);
    EXPECT_EQ(plans.toJsonText(), "null\n");

    // A missing file becomes a root "root" with the first plan numbered 2, attributes in file order.
    ASSERT_TRUE(plans.addPlan(kHdBody));
    EXPECT_EQ(readWholeFile(path),
              "<root>\n"
              "    <plan id=\"2\" name=\"hd\" vTransfer=\"true\" height=\"720\" width=\"1280\" frameRate=\"25\" "
              "vBitRate=\"2000000\" gop=\"50\" aTransfer=\"false\" sampleRate=\"44100\" aBitRate=\"128000\" "
              "channel=\"2\" />\n"
              "</root>\n");
    ASSERT_TRUE(plans.addPlan(R"({"name":"sd & <low>"})"));
    EXPECT_EQ(plans.toJsonText(),
              "[{\"aBitRate\":128000,\"aTransfer\":false,\"channel\":2,\"frameRate\":25,\"gop\":50,\"height\":720,"
              "\"id\":\"2\",\"name\":\"hd\",\"sampleRate\":44100,\"vBitRate\":2000000,\"vTransfer\":true,"
              "\"width\":1280},"
              "{\"aBitRate\":0,\"aTransfer\":false,\"channel\":0,\"frameRate\":0,\"gop\":0,\"height\":0,"
              "\"id\":\"3\",\"name\":\"sd & <low>\",\"sampleRate\":0,\"vBitRate\":0,\"vTransfer\":false,"
              "\"width\":0}]\n");

    // Edit keeps each existing attribute in its place and appends the missing ones (channel before
    // aBitRate) behind the ones it finds.
    writeWholeFile(path,
                   "<plans>\n"
                   "    <plan id=\"3\" aBitRate=\"1\" name=\"old\" extra=\"kept\" />\n"
                   "    <plan id=\"2\" name=\"hd\" />\n"
                   "</plans>\n");
    ASSERT_TRUE(plans.editPlan(R"({"id":"3","name":"new","vTransfer":true,"width":640,"aBitRate":64000})"));
    EXPECT_EQ(readWholeFile(path),
              "<plans>\n"
              "    <plan id=\"3\" aBitRate=\"64000\" name=\"new\" extra=\"kept\" vTransfer=\"true\" width=\"640\" "
              "height=\"0\" frameRate=\"0\" vBitRate=\"0\" gop=\"0\" aTransfer=\"false\" sampleRate=\"0\" "
              "channel=\"0\" />\n"
              "    <plan id=\"2\" name=\"hd\" />\n"
              "</plans>\n");

    // Deleting compares the id texts exactly.
    const std::string beforeDelete = readWholeFile(path);
    EXPECT_TRUE(plans.deletePlan("03"));
    EXPECT_TRUE(plans.deletePlan(" 3"));
    EXPECT_EQ(readWholeFile(path), beforeDelete);
    EXPECT_TRUE(plans.deletePlan("3"));
    EXPECT_EQ(readWholeFile(path), "<plans>\n    <plan id=\"2\" name=\"hd\" />\n</plans>\n");
    EXPECT_EQ(plans.toJsonText(),
              "[{\"aBitRate\":0,\"aTransfer\":false,\"channel\":0,\"frameRate\":0,\"gop\":0,\"height\":0,"
              "\"id\":\"2\",\"name\":\"hd\",\"sampleRate\":0,\"vBitRate\":0,\"vTransfer\":false,\"width\":0}]\n");
}

TEST_F(TransferPlanManagerTest, NewIdIsOneMoreThanTheLargest) {
    struct Case {
        const char* file;
        const char* expectedId;
    };
    const Case cases[] = {
        {"<root><plan id=\"1\" /></root>", "2"},
        {"<root><plan id=\"3\" /><plan id=\"12\" /></root>", "13"},
        {"<root><plan id=\"7abc\" /><plan id=\"x\" /></root>", "8"},
        {"<root><plan id=\"-5\" /></root>", "2"},
        {"<root><plan id=\"2147483647\" /></root>", "2147483648"},
        {"<root><plan id=\"99999999999999999999999\" /></root>", "9223372036854775807"},
    };
    for (const Case& c : cases) {
        writeWholeFile(path, c.file);
        TransferPlanManager plans(path);
        ASSERT_TRUE(plans.addPlan("{}"));
        EXPECT_NE(readWholeFile(path).find(std::string("<plan id=\"") + c.expectedId + "\" name=\"\""),
                  std::string::npos)
            << c.file;
    }
}

TEST_F(TransferPlanManagerTest, ReadingRules) {
    writeWholeFile(path,
                   "<anything>\n"
                   "  <other id=\"9\" />\n"
                   "  <plan id=\"4\" vTransfer=\"no\" aTransfer=\"false\" width=\" 640px\" gop=\"-3\" />\n"
                   "  <profile id=\"5\" vTransfer=\"FALSE\" height=\"x\" />\n"
                   "  <plan id=\"6\" />\n"
                   "</anything>\n");
    TransferPlanManager plans(path);
    const std::string json = plans.toJsonText();
    // From the first "plan" on every sibling element counts; the element before it does not.
    EXPECT_EQ(json.find("\"id\":\"9\""), std::string::npos);
    EXPECT_NE(json.find("\"id\":\"4\",\"name\":\"\",\"sampleRate\":0,\"vBitRate\":0,\"vTransfer\":true,"
                        "\"width\":640}"),
              std::string::npos);
    EXPECT_NE(json.find("\"aTransfer\":false,\"channel\":0,\"frameRate\":0,\"gop\":-3"), std::string::npos);
    EXPECT_NE(json.find("\"id\":\"5\",\"name\":\"\",\"sampleRate\":0,\"vBitRate\":0,\"vTransfer\":true"),
              std::string::npos);
    // An absent flag keeps the new-plan value false.
    EXPECT_NE(json.find("\"id\":\"6\",\"name\":\"\",\"sampleRate\":0,\"vBitRate\":0,\"vTransfer\":false"),
              std::string::npos);
}

TEST_F(TransferPlanManagerTest, BadBodiesChangeNothing) {
    writeWholeFile(path, "<root>\n    <plan id=\"2\" name=\"hd\" />\n</root>\n");
    TransferPlanManager plans(path);
    for (const char* body : {"not json", "[1,2]", R"({"name":["x"]})", R"({"width":"wide"})",
                             R"({"vTransfer":"yes"})", R"({"id":{"a":1}})"}) {
        EXPECT_FALSE(plans.addPlan(body)) << body;
        EXPECT_FALSE(plans.editPlan(body)) << body;
    }
    // An edit of an id that is not there still succeeds and leaves the plans as they were.
    EXPECT_TRUE(plans.editPlan(R"({"id":"77","name":"x"})"));
    EXPECT_EQ(readWholeFile(path), "<root>\n    <plan id=\"2\" name=\"hd\" />\n</root>\n");
}

TEST_F(TransferPlanManagerTest, DamagedFileIsKeptAsBackupNotLost) {
    const std::string damaged = "<root><plan id=\"5\" name=\"half";
    writeWholeFile(path, damaged);
    TransferPlanManager plans(path);
    EXPECT_EQ(plans.toJsonText(), "null\n");
    EXPECT_EQ(readWholeFile(path), damaged);  // reading never rewrites it

    ASSERT_TRUE(plans.addPlan(R"({"name":"fresh"})"));
    EXPECT_EQ(readWholeFile(path + ".bak"), damaged);
    EXPECT_NE(readWholeFile(path).find("<plan id=\"2\" name=\"fresh\""), std::string::npos);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);  // the plans and the kept damaged file, no temporary left behind

    // A second damaged file is kept beside the first.
    const std::string again = "<root><plan id=\"9\"";
    writeWholeFile(path, again);
    testsupport::LogCapture log;
    ASSERT_TRUE(plans.deletePlan("9"));
    EXPECT_EQ(readWholeFile(path + ".bak"), damaged);
    EXPECT_EQ(readWholeFile(path + ".bak.1"), again);
    EXPECT_TRUE(log.contains("WARN transfer plans: " + path + " does not parse, kept as " + path + ".bak.1"))
        << log.text();
}

// A file that cannot be read now is no damaged file: every change is refused with the reason and the
// file keeps its bytes, the listing keeps the plans last read, and an id is never given twice because
// the list could not be read.
TEST_F(TransferPlanManagerTest, AFileThatCannotBeReadRefusesEveryChangeAndKeepsItsBytes) {
    const std::string stored = "<root>\n    <plan id=\"2\" name=\"hd\" />\n    <plan id=\"5\" name=\"sd\" />\n</root>\n";
    writeWholeFile(path, stored);
    TransferPlanManager plans(path);
    const std::string listed = plans.toJsonText();
    const struct {
        const char* name;
        std::function<bool()> change;
    } changes[] = {
        {"add", [&] { return plans.addPlan(R"({"name":"new"})"); }},
        {"edit", [&] { return plans.editPlan(R"({"id":"2","name":"changed"})"); }},
        {"delete", [&] { return plans.deletePlan("5"); }},
    };
    {
        // The sanitizers' type check opens a pipe the first time it meets a class: the same changes run
        // once on another file before the descriptors run out.
        TransferPlanManager other(folder.file("other.xml"));
        ASSERT_TRUE(other.addPlan(R"({"name":"new"})") && other.editPlan(R"({"id":"2"})") && other.deletePlan("2"));
    }
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        testsupport::UnreadableFile file(way, path, stored);
        const std::string refusal = "ERROR transfer plans: " + path + " " + testsupport::unreadableReason(way) +
                                    ": the change is refused and the file is not written";
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(testsupport::unreadableName(way)) + ", " + change.name);
            testsupport::LogCapture log;
            bool done = true;
            file.whileUnreadable([&] { done = change.change(); });
            EXPECT_FALSE(done);
            EXPECT_EQ(file.changes(), "");
            EXPECT_TRUE(log.contains(refusal)) << log.text();
            EXPECT_EQ(plans.toJsonText(), listed);
        }
        // A keeper built while the file cannot be read numbers a new plan after the file's plans.
        std::unique_ptr<TransferPlanManager> late;
        file.whileUnreadable([&] { late = std::make_unique<TransferPlanManager>(path); });
        writeWholeFile(path + ".readable", stored);
        std::filesystem::remove_all(path);
        std::filesystem::rename(path + ".readable", path);
        ASSERT_TRUE(late->addPlan(R"({"name":"new"})"));
        EXPECT_NE(readWholeFile(path).find("<plan id=\"6\" name=\"new\""), std::string::npos) << readWholeFile(path);
        writeWholeFile(path, stored);
    }
}

TEST_F(TransferPlanManagerTest, DeleteOnAMissingFileCreatesAnEmptyRoot) {
    TransferPlanManager plans(path);
    EXPECT_TRUE(plans.deletePlan("2"));
    EXPECT_EQ(readWholeFile(path), "<root />\n");
}

}  // namespace
