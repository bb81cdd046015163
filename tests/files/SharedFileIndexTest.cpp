// The table of indexes shared by the readers of a file: the indexes it keeps for files whose side file
// could not be written stay within their bound and are let go of when the file changes.
#include "files/SharedFileIndex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// An index that says it holds `bytes`.
struct SizedIndex {
    size_t bytes = 0;
    size_t memoryBytes() const { return bytes; }
};

using Table = SharedFileIndex<SizedIndex>;

const Table::Stamp kStamp{7, 1000, 5};

// A reader publishes an index of `bytes` for `path` and has the table keep it, then ends.
bool publishAndKeep(Table& table, const std::string& path, size_t bytes, const Table::Stamp& stamp = kStamp) {
    const std::shared_ptr<const SizedIndex> reader =
        table.publish(path, stamp, std::make_shared<const SizedIndex>(SizedIndex{bytes}));
    return table.keep(path, stamp);
}

}  // namespace

TEST(SharedFileIndex, AnIndexNotKeptGoesWithItsLastReaderAndAKeptOneStays) {
    Table table(100);
    (void)table.publish("/share/a", kStamp, std::make_shared<const SizedIndex>(SizedIndex{10}));
    EXPECT_EQ(table.find("/share/a", kStamp), nullptr);
    ASSERT_TRUE(publishAndKeep(table, "/share/b", 10));
    std::shared_ptr<const SizedIndex> found = table.find("/share/b", kStamp);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bytes, 10u);
    EXPECT_EQ(table.find("/share/b", Table::Stamp{8, 1000, 5}), nullptr) << "another file of that name";
}

// Three of 40 bytes within 100: the least recently found makes room; an index larger than the whole
// bound is not kept and pushes none out.
TEST(SharedFileIndex, KeptIndexesStayWithinTheirBoundTheLeastRecentlyFoundMakingRoom) {
    Table table(100);
    ASSERT_TRUE(publishAndKeep(table, "/share/a", 40));
    ASSERT_TRUE(publishAndKeep(table, "/share/b", 40));
    ASSERT_NE(table.find("/share/a", kStamp), nullptr);  // now found more recently than b
    ASSERT_TRUE(publishAndKeep(table, "/share/c", 40));
    EXPECT_NE(table.find("/share/a", kStamp), nullptr);
    EXPECT_EQ(table.find("/share/b", kStamp), nullptr);
    EXPECT_NE(table.find("/share/c", kStamp), nullptr);

    EXPECT_FALSE(publishAndKeep(table, "/share/huge", 101));
    EXPECT_EQ(table.find("/share/huge", kStamp), nullptr);
    EXPECT_NE(table.find("/share/a", kStamp), nullptr);
    EXPECT_NE(table.find("/share/c", kStamp), nullptr);

    // The room b left is there for another.
    ASSERT_TRUE(publishAndKeep(table, "/share/d", 20));
    for (const char* path : {"/share/a", "/share/c", "/share/d"}) EXPECT_NE(table.find(path, kStamp), nullptr) << path;
}

// A file that changed (found with another stamp, or an index published for its new content) lets go of
// its kept index, and the room it held.
TEST(SharedFileIndex, AChangedFileLetsGoOfItsKeptIndex) {
    const Table::Stamp changed{7, 2000, 9};
    for (const bool foundChanged : {true, false}) {
        SCOPED_TRACE(foundChanged ? "found changed" : "published anew");
        Table table(100);
        ASSERT_TRUE(publishAndKeep(table, "/share/a", 60));
        std::weak_ptr<const SizedIndex> old = table.find("/share/a", kStamp);
        if (foundChanged) {
            EXPECT_EQ(table.find("/share/a", changed), nullptr);
        } else {
            (void)table.publish("/share/a", changed, std::make_shared<const SizedIndex>(SizedIndex{60}));
        }
        EXPECT_TRUE(old.expired());
        EXPECT_EQ(table.find("/share/a", kStamp), nullptr);
        EXPECT_TRUE(publishAndKeep(table, "/share/b", 60)) << "the room is free again";
        EXPECT_NE(table.find("/share/b", kStamp), nullptr);
    }
}
