// The recording manager's reads and edits of the server's record index, under the index's lock.
#include "archive/RecordIndexAccess.h"
#include "common/RecordIndexLock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnreadableFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// The index as the server writes it (TinyXML's layout).
const char kIndex[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<root>\n"
    "    <record id=\"b\" appname=\"live\" livename=\"cam\" m_title=\"Evening\" createDate=\"2026-12-14 10:00:00\" "
    "status=\"3\" append=\"false\" m_x=\"1\">/data/b.flv</record>\n"
    "    <record id=\"a\" appname=\"live\" livename=\"cam\" createDate=\"20261214\" status=\"1\">/data/a.flv</record>\n"
    "    <record id=\"a\" appname=\"live\" livename=\"dup\" status=\"2\">/data/dup.flv</record>\n"
    "    <record appname=\"live\" livename=\"cam\">/data/noid.flv</record>\n"
    "</root>\n";

// The fixture provides a temporary folder holding an empty recordIndex folder, plus the index and
// lock paths derived from it.
class RecordIndexAccess : public ::testing::Test {
protected:
    // paths_ can be built from folder_ here because folder_ is declared first and so already
    // exists.
    RecordIndexAccess() : paths_(recordIndexPathsIn(folder_.path() + "recordIndex")) {
        ::mkdir((folder_.path() + "recordIndex").c_str(), 0755);
    }
    // If stat fails, the struct is returned zeroed.
    struct stat statOf(const std::string& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status;
    }

    testsupport::TempFolder folder_;
    RecordIndexPaths paths_;
};

// Of the two records with id a, only the first (livename cam) is kept. The record without an id is
// keyed by the empty string and gets status 0. Unknown attributes become parameters in file order,
// while append is not among them. createDate keeps only the part before a blank.
TEST_F(RecordIndexAccess, ReadsTheRecordsFieldsAndKeepsTheFirstOfAnId) {
    writeWholeFile(paths_.index, kIndex);
    const auto records = readRecordIndex(paths_);
    // Three entries: the duplicate a does not become an entry of its own.
    ASSERT_EQ(records.size(), 3u);
    const RecordIndexEntry& b = records.at("b");
    EXPECT_EQ(b.appname, "live");
    EXPECT_EQ(b.livename, "cam");
    EXPECT_EQ(b.createDate, "2026-12-14");
    EXPECT_EQ(b.status, 3);
    EXPECT_EQ(b.filePath, "/data/b.flv");
    EXPECT_EQ(b.parameters, (std::vector<std::pair<std::string, std::string>>{{"m_title", "Evening"}, {"m_x", "1"}}));
    EXPECT_EQ(records.at("a").livename, "cam");
    EXPECT_EQ(records.at("a").createDate, "20261214") << "a date without a blank is taken whole";
    EXPECT_EQ(records.at("").status, 0);
}

// The third argument picks the new status: 3 gave 4, and 1 and 5 gave 7. Only the first record of
// an id changes, and every other byte stays as the server wrote it.
TEST_F(RecordIndexAccess, EditMarksTheFirstRecordDoneInPlace) {
    writeWholeFile(paths_.index, kIndex);
    editRecordStatus(paths_, "b", 3);
    editRecordStatus(paths_, "a", 1);
    std::string expected = kIndex;
    // Each replace covers the 10 characters of the first match only, which is b for status 3 and
    // the first a for status 1.
    expected.replace(expected.find("status=\"3\""), 10, "status=\"4\"");
    expected.replace(expected.find("status=\"1\""), 10, "status=\"7\"");
    EXPECT_EQ(readWholeFile(paths_.index), expected) << "attribute order and layout as the server wrote them";
    // The record without an id is reached through the empty id and gains a status attribute at the
    // end of its attributes.
    editRecordStatus(paths_, "", 5);
    EXPECT_NE(readWholeFile(paths_.index).find("<record appname=\"live\" livename=\"cam\" status=\"7\">"),
              std::string::npos);
}

// An absent id leaves the file untouched, with the same inode and the same modification time. A
// damaged index reads as no records and is neither rewritten nor backed up. A missing index is not
// created.
TEST_F(RecordIndexAccess, NothingIsWrittenForAnAbsentIdOrAnIndexThatIsNotWhole) {
    writeWholeFile(paths_.index, kIndex);
    const struct stat before = statOf(paths_.index);
    // The 20 ms pause makes any rewrite show up as a changed modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    editRecordStatus(paths_, "gone", 1);
    const struct stat after = statOf(paths_.index);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const std::string damaged[] = {
        std::string(kIndex).substr(0, 200),                          // cut mid-element
        "<?xml version=\"1.0\" ?>\n<!-- nothing -->\n",              // no root
        "<root><record id=\"a\" status=\"1\">/a.flv</record>",       // root not closed
    };
    for (const std::string& text : damaged) {
        writeWholeFile(paths_.index, text);
        const struct stat kept = statOf(paths_.index);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(readRecordIndex(paths_).empty()) << text;
        editRecordStatus(paths_, "a", 1);
        EXPECT_EQ(readWholeFile(paths_.index), text);
        EXPECT_EQ(statOf(paths_.index).st_mtim.tv_nsec, kept.st_mtim.tv_nsec);
        // No .bak copy may appear beside the index.
        EXPECT_NE(::access((paths_.index + ".bak").c_str(), F_OK), 0);
    }
    ::unlink(paths_.index.c_str());
    editRecordStatus(paths_, "a", 1);
    EXPECT_NE(::access(paths_.index.c_str(), F_OK), 0) << "never created";
}

// An index that cannot be read now is neither read as records nor written: the line says why.
TEST_F(RecordIndexAccess, AnIndexThatCannotBeReadIsLeftAsItIsWithItsReason) {
    writeWholeFile(paths_.index, kIndex);
    // The sanitizers' type check opens a pipe the first time it meets a class.
    (void)readRecordIndex(paths_);
    // editRecordStatus is also called once here, so its first-call work happens before the file is
    // made unreadable.
    editRecordStatus(paths_, "gone", 1);
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        SCOPED_TRACE(testsupport::unreadableName(way));
        testsupport::UnreadableFile file(way, paths_.index, kIndex);
        testsupport::LogCapture log;
        // The count starts nonzero, so a read that never ran would fail the check.
        size_t records = 1;
        // The lock file takes the one descriptor left.
        file.whileUnreadable(
            [&] {
                records = readRecordIndex(paths_).size();
                editRecordStatus(paths_, "a", 1);
            },
            1);
        EXPECT_EQ(records, 0u);
        EXPECT_EQ(file.changes(), "");
        const std::string reason = paths_.index + " " + testsupport::unreadableReason(way);
        // Both the read and the edit each log the path, the reason and what was done about it.
        EXPECT_TRUE(log.contains("ERROR record index: " + reason + ": it reads as empty this time")) << log.text();
        EXPECT_TRUE(log.contains("ERROR record index: " + reason + ": the change is refused and the file is not written"))
            << log.text();
    }
}

// An edit waits while the block below holds the lock. After 300 ms it has neither finished nor
// changed status 1. It completes once the hold ends, and the lock file is left on disk.
TEST_F(RecordIndexAccess, WaitsWhileAnotherHolderHasTheLock) {
    writeWholeFile(paths_.index, kIndex);
    std::atomic<bool> done{false};
    std::thread editor;
    {
        // The lock is released at the end of this block, and only then can the editor thread
        // proceed.
        RecordIndexLock held(paths_.lock, "a test's hold");
        editor = std::thread([&] {
            editRecordStatus(paths_, "a", 1);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(done);
        EXPECT_NE(readWholeFile(paths_.index).find("status=\"1\""), std::string::npos);
    }
    editor.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(readWholeFile(paths_.index).find("status=\"1\""), std::string::npos);
    EXPECT_EQ(::access(paths_.lock.c_str(), F_OK), 0) << "the lock file stays";
}

// parseChannelId takes id from a JSON reply and keeps the earlier value when the text is not JSON.
// It sets 0 when the JSON has no id.
TEST(RecordIndexEntry, ChannelIdComesFromTheReply) {
    RecordIndexEntry entry;
    entry.parseChannelId("{\"id\":12,\"name\":\"cam\"}");
    EXPECT_EQ(entry.channelId, "12");
    entry.parseChannelId("not json");
    EXPECT_EQ(entry.channelId, "12");
    entry.parseChannelId("{\"name\":\"cam\"}");
    EXPECT_EQ(entry.channelId, "0");
}

}  // namespace
