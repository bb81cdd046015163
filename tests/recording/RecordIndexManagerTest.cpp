// The record index on a folder of the test's own: the file's layout, the operations' edge cases, the
// purge, the recovery hand-over, the thumbnail request and the lock shared with another holder.
#include "recording/RecordIndexManager.h"
#include "recording/RecordNotes.h"

#include "platform/Clock.h"
#include "common/DiskWriterPool.h"
#include "common/RecordIndexLock.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "server/remote/RegisterManager.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnreadableFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// True when anything exists at the path; F_OK asks about existence only, not whether the file can
// be read.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Gives the value of the first attribute called name, or "" when there is none. The leading space
// in the pattern keeps "id" from matching inside a longer name such as "m_id".
std::string attributeOf(const std::string& text, const std::string& name) {
    const std::string opening = " " + name + "=\"";
    const size_t at = text.find(opening);
    if (at == std::string::npos) return "";
    const size_t start = at + opening.size();
    // Example: in ` id="a" status="0"` with name "status`, start lands just past `status="` and
    // the next quote ends the value, giving "0". Without a closing quote the count runs past the
    // end and substr gives the rest of the text.
    return text.substr(start, text.find('"', start) - start);
}

// The GUID text form: 8-4-4-4-12 hexadecimal digits, upper case except the third group.
bool isGuid(const std::string& text) {
    // 36 is the 32 hexadecimal digits plus the four dashes.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The dashes sit at 8, 13, 18 and 23; positions 14 to 17 form the third group, the only
        // one whose letters must be lower case, while digits pass in every group.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isdigit(static_cast<unsigned char>(c)) &&
                   !((i > 13 && i < 18) ? (c >= 'a' && c <= 'f') : (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The text with the value of every `name` attribute replaced by "*".
std::string masked(std::string text, const std::string& name) {
    const std::string opening = " " + name + "=\"";
    // Searching again from at + 1 finds the next attribute after the one just replaced; the value
    // is now "*", so its closing quote follows at once. Example: ` createDate="x" createDate="y"`
    // becomes ` createDate="*" createDate="*"`.
    for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
        const size_t start = at + opening.size();
        text.replace(start, text.find('"', start) - start, "*");
    }
    return text;
}

// Stands in for the finaliser that recovery hands recordings to: each call is kept as "id app/name
// path", with " timeshift" and " mp4" added for the flags, and always reported as a success. The
// last argument is ignored.
class FakeFinaliser : public RecordFinaliser {
public:
    bool finalise(const std::string& id, const std::string& app, const std::string& name, const std::string& path,
                  bool timeShift, bool mp4, const std::string&) override {
        calls.push_back(id + " " + app + "/" + name + " " + path + (timeShift ? " timeshift" : "") + (mp4 ? " mp4" : ""));
        return true;
    }
    std::vector<std::string> calls;
};

class RecordIndexTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder as the root, with a conf folder in it, so
    // configuration such as conf/liveinfo.xml is read from there.
    RecordIndexTest() {
        ::mkdir(folder.file("conf").c_str(), 0755);
        setRootFolder(folder.path());
    }
    // Builds an index over the recordIndex folder of the test's root. beforeFileCall and
    // fileAnswerMs are copied into the settings here, so a test sets them before this call; the
    // purge period is zero, and the tests that purge call purgeOnce themselves.
    std::unique_ptr<RecordIndexManager> makeIndex(int keepDays = 0, Json::Value thumbnails = Json::Value()) {
        RecordIndexManager::Settings settings;
        settings.folder = folder.file("recordIndex");
        settings.keepDays = keepDays;
        settings.thumbnails = thumbnails;
        settings.registry = &registry;
        settings.purgePeriodMs = 0;
        settings.beforeFileCall = beforeFileCall;
        settings.fileAnswerMs = fileAnswerMs;
        auto index = std::make_unique<RecordIndexManager>(settings);
        // The fixture's finaliser collects what recoverAllRecords and recoverRecords hand over.
        index->setFinaliser(&finaliser);
        return index;
    }
    std::string indexText() { return readWholeFile(folder.file("recordIndex/recordIndex.xml")); }
    // Replaces the index file with the given records under one root element; writeIndex("") is
    // also how the tests make the folder before writing a file of their own there.
    void writeIndex(const std::string& records) {
        ::mkdir(folder.file("recordIndex").c_str(), 0755);
        writeWholeFile(folder.file("recordIndex/recordIndex.xml"), "<root>" + records + "</root>");
    }

    testsupport::TempFolder folder;
    // The index looks up the transfer program in this registry when a recording finishes.
    RegisterManager registry{10000, 0};
    FakeFinaliser finaliser;
    std::function<void(const std::string& file)> beforeFileCall;  // handed to the indexes made after it is set
    // Starts at the Settings default, so only the tests that imitate a slow disk change it.
    int64_t fileAnswerMs = RecordIndexManager::Settings().fileAnswerMs;  // the same
};

TEST_F(RecordIndexTest, NewRecordCarriesItsAttributesInOrderAndKnownFilesAreReopened) {
    auto index = makeIndex();
    // With no index file the list is JSON null, and the read must leave the disk as it was.
    EXPECT_EQ(index->listRecordsJson(), "null\n");
    EXPECT_FALSE(exists(index->indexPath())) << "a read creates no file";

    // Only m_1 and m_title appear in the expected text: "plain" lacks the m_ prefix, "m_x y" has a
    // space in it and "1m_z" does not begin with m_.
    std::map<std::string, std::string> metadata = {
        {"m_title", "News & <more>"}, {"m_1", "one"}, {"plain", "no m_ marker"}, {"m_x y", "space"}, {"1m_z", "digit first"}};
    // The empty id asks the index to make one, which must have the GUID form; the last argument
    // true becomes append="true".
    const std::string id = index->addRecord("", "live", "ch1", "/d/a.flv", metadata, true).value_or("");
    EXPECT_TRUE(isGuid(id)) << id;
    // createDate is masked because it holds the wall time of the add. Metadata attributes follow
    // livename in name order (m_1 before m_title), and &, < and > are escaped in the value.
    EXPECT_EQ(masked(indexText(), "createDate"),
              "<root>\n    <record id=\"" + id +
                  "\" appname=\"live\" livename=\"ch1\" m_1=\"one\" m_title=\"News &amp; &lt;more&gt;\" "
                  "createDate=\"*\" status=\"0\" append=\"true\">/d/a.flv</record>\n</root>\n");
    // 19 characters is the "YYYY-MM-DD HH:MM:SS" form the other tests write in their records.
    EXPECT_EQ(attributeOf(indexText(), "createDate").size(), 19u);

    index->stopRecords(id, "other", "app");  // a non-empty id matches whatever the channel
    const std::string stopped = indexText();
    // A stop sets status 6 and adds an endDate, leaving append as it was.
    EXPECT_NE(stopped.find("status=\"6\" append=\"true\" endDate=\""), std::string::npos) << stopped;

    // The same file again: its record is re-opened, keeping its id and dates.
    EXPECT_EQ(index->addRecord("", "live", "ch1", "/d/a.flv", {}, false), id);
    // The reopened record goes back to status 0 with the new append value, while createDate and
    // endDate stay those the stop left.
    const std::string reopened = indexText();
    EXPECT_NE(reopened.find("status=\"0\" append=\"false\" endDate=\""), std::string::npos) << reopened;
    EXPECT_EQ(attributeOf(reopened, "createDate"), attributeOf(stopped, "createDate"));
    EXPECT_EQ(attributeOf(reopened, "endDate"), attributeOf(stopped, "endDate"));
    EXPECT_FALSE(attributeOf(reopened, "endDate").empty());

    // Files are matched within one channel only: the same path on ch2 gets a record of its own
    // with the given id.
    EXPECT_EQ(index->addRecord("given", "live", "ch2", "/d/a.flv", {}, false), "given") << "another channel's file";
}

TEST_F(RecordIndexTest, StatusChangesTouchTheRecordsTheirRulesName) {
    // Record d has no status attribute at all.
    writeIndex(R"(<record id="a" appname="live" livename="ch1" status="1" append="false">/d/1.flv</record>)"
               R"(<record id="b" appname="live" livename="ch1" status="0" append="true">/d/2.flv</record>)"
               R"(<record id="c" appname="live" livename="ch1" status="0" append="true">/d/3.flv</record>)"
               R"(<record id="d" appname="live" livename="ch2" append="true">/d/4.flv</record>)");
    auto index = makeIndex();
    // The first record of the channel in file order with the asked status wins: a is 1, so b, the
    // first at 0, is found.
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kRecording), "/d/2.flv");
    EXPECT_EQ(index->findFileByStatus("live", "ch2", RecordIndexStatus::kRecording), "/d/4.flv")
        << "no status counts as 0";
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kStopped), "");

    // Ticks and the stopped flag are kept per "app/name" key; the stop below must reset all three
    // to their empty values.
    index->setRecordStartTick("live/ch1", 5);
    index->setStopTick("live/ch1", 6);
    index->setRecordStopped("live/ch1", true);
    // With an empty id only the first open record of the channel is stopped, so c stays open.
    index->stopRecords("", "live", "ch1");
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kStopped), "/d/2.flv");
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kRecording), "/d/3.flv")
        << "only the first open record stops";
    EXPECT_EQ(index->getRecordStartTick("live/ch1"), 0u);
    EXPECT_EQ(index->getStopTick("live/ch1"), 0u);
    EXPECT_FALSE(index->isRecordStopped("live/ch1"));

    // Each call gives the next record with append="true" in file order and never gives it again; b
    // counts although it is stopped, and the third call finds none left.
    EXPECT_EQ(index->takeAppendFile("live", "ch1"), "/d/2.flv");
    EXPECT_EQ(index->takeAppendFile("live", "ch1"), "/d/3.flv");
    EXPECT_EQ(index->takeAppendFile("live", "ch1"), "");
    // clearAppend on ch2 drops d's append, so nothing is left there to take.
    index->clearAppend("", "live", "ch2");
    EXPECT_EQ(index->takeAppendFile("live", "ch2"), "");

    // "3.fl" is part of the path /d/3.flv and picks out record c alone; the change is made later
    // on another thread, so the check polls until status 5, append="false" and an endDate appear.
    index->markRecordsRemoved("live", "ch1", "3.fl");  // queued: made soon after
    const std::string removed = "id=\"c\" appname=\"live\" livename=\"ch1\" status=\"5\" append=\"false\" endDate";
    EXPECT_TRUE(eventually([&] { return indexText().find(removed) != std::string::npos; })) << indexText();
}

TEST_F(RecordIndexTest, FinishSetsOneOrThreeAndAsksForThumbnailsOnceTheLockIsFree) {
    // Set by the fake transfer program while it serves a request: true when it could take the
    // index lock at once, that is when the index had let the lock go before asking for thumbnails.
    std::atomic<bool> lockWasFree{false};
    const std::string lockPath = folder.file("recordIndex/recordIndex_lock");
    // Answers each request with "task-1" after trying the lock; the last answer is what the flag
    // holds.
    testsupport::CommandChannelTestServer engine([&](const testsupport::CommandChannelTestServer::Request&) {
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        lockWasFree = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return std::optional<std::string>("task-1");
    });
    // Registered as a TransferEngine at the fake's port, so the index finds it when a recording
    // finishes.
    auto transfer = std::make_unique<RegisterInfo>();
    transfer->protocol = "TransferEngine";
    transfer->ip = "127.0.0.1";
    transfer->commandPort = engine.port();
    registry.registerInfo(std::move(transfer));

    Json::Value thumbnails;
    // One thumbnail job: the extension and size come from here, while url and outFile are filled
    // per recording, as the expected bodies show.
    Json::Value job;
    job["url"] = "";
    job["outFile"] = "jpg";
    job["width"] = 300;
    job["height"] = 200;
    thumbnails.append(job);
    writeIndex(R"(<record id="a" appname="live" livename="ch1" status="0">/d/rec.flv</record>)"
               R"(<record id="b" appname="live" livename="ch2" status="1">/d/noext</record>)");
    auto index = makeIndex(0, thumbnails);
    testsupport::LogCapture log;
    // App and name x/y match no record; the id alone picks record a, whose status 0 becomes 1 and
    // is logged, then the index is saved.
    index->finishRecord("x", "y", "a", false);
    EXPECT_TRUE(log.contains("set status 1 id a"));
    EXPECT_TRUE(log.contains("save " + index->indexPath() + " successfully"));
    index->finishRecord("x", "y", "b", false);  // already 1: set again without the line, asked again
    EXPECT_FALSE(log.contains("set status 1 id b"));
    std::vector<testsupport::CommandChannelTestServer::Request> requests = engine.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, "ThumbImg");
    // outFile is the recording's path without its extension plus "_", width, "x", height, "_." and
    // the job's extension: /d/rec.flv at 300 by 200 gives /d/rec_300x200_.jpg, while /d/noext,
    // having no extension, just gets the suffix. url is the recording's path.
    EXPECT_EQ(requests[0].body,
              "{\"items\":[{\"height\":200,\"outFile\":\"/d/rec_300x200_.jpg\",\"url\":\"/d/rec.flv\",\"width\":300}]}\n");
    EXPECT_EQ(requests[1].body,
              "{\"items\":[{\"height\":200,\"outFile\":\"/d/noext_300x200_.jpg\",\"url\":\"/d/noext\",\"width\":300}]}\n");
    EXPECT_TRUE(lockWasFree);

    // A time-shift finish gives the kTimeShiftFinished status instead of 1 and sends no request.
    index->finishRecord("live", "ch1", "a", true);
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kTimeShiftFinished), "/d/rec.flv");
    EXPECT_EQ(engine.requests().size(), 2u) << "a time-shift recording asks for no thumbnail";

    const std::string before = indexText();
    index->finishRecord("live", "ch1", "", false);
    EXPECT_EQ(indexText(), before) << "an empty id changes nothing";
}

TEST_F(RecordIndexTest, FinishWithoutTransferProgramSaysSoAndThumbnailsOffSendNull) {
    writeIndex(R"(<record id="a" appname="live" livename="ch1" status="0">/d/rec.flv</record>)");
    // Thumbnails configured: without a transfer program they are not made, which is worth a warning.
    Json::Value thumbnails;
    Json::Value job;
    job["outFile"] = "jpg";
    job["width"] = 300;
    job["height"] = 200;
    thumbnails.append(job);
    {
        // Scoped so that this index and its log capture are gone before the second half begins.
        auto withThumbnails = makeIndex(0, thumbnails);
        testsupport::LogCapture log;
        withThumbnails->finishRecord("live", "ch1", "a", false);
        EXPECT_TRUE(log.contains("WARN no transfer program (zelkrelay) is registered: no thumbnails are made of "
                                 "/d/rec.flv")) << log.text();
    }
    // Thumbnails off (a recording that the start-up recovery finishes before the transfer program has
    // registered): nothing is lost, and the line is no warning.
    auto index = makeIndex();
    testsupport::LogCapture log;
    index->finishRecord("live", "ch1", "a", false);
    EXPECT_TRUE(log.contains("DEBUG no transfer program (zelkrelay) is registered: the thumbnail request of "
                             "/d/rec.flv (no thumbnails configured) is not sent")) << log.text();
    EXPECT_FALSE(log.contains("WARN")) << log.text();

    // Once a transfer program is registered the request goes out even with no thumbnails
    // configured, carrying null items.
    testsupport::CommandChannelTestServer engine(
        [](const testsupport::CommandChannelTestServer::Request&) { return std::optional<std::string>("1"); });
    auto transfer = std::make_unique<RegisterInfo>();
    transfer->protocol = "TransferEngine";
    transfer->ip = "127.0.0.1";
    transfer->commandPort = engine.port();
    registry.registerInfo(std::move(transfer));
    index->finishRecord("live", "ch1", "a", false);
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests()[0].body, "{\"items\":null}\n");
    // The look-up of the transfer program, at every finished recording, is no news to an operator.
    EXPECT_TRUE(log.contains("DEBUG find a TransferEngine, ip:127.0.0.1, port:" + std::to_string(engine.port())))
        << log.text();
    EXPECT_FALSE(log.contains("INFO find a TransferEngine")) << log.text();
}

TEST_F(RecordIndexTest, DeleteRemovesOnlyFinishedRecordsAndTheirFiles) {
    // One record per status from 0 to 7 plus one without a status, each with a real file named
    // after its status; the empty status gives s.flv.
    std::string records;
    for (const char* status : {"0", "1", "2", "3", "4", "5", "6", "7", ""}) {
        const std::string file = folder.file(std::string("s") + status + ".flv");
        writeWholeFile(file, "x");
        // The empty status leaves the attribute out altogether instead of writing status="".
        records += std::string("<record id=\"") + status + "\" appname=\"a\" livename=\"b\"" +
                   (*status ? std::string(" status=\"") + status + "\"" : std::string()) + ">" + file + "</record>";
    }
    writeIndex(records);
    // A file whose name begins with s1.flv's path but is another file; it must survive the
    // deletion of s1.flv.
    writeWholeFile(folder.file("s1.flvc.meta"), "side");
    auto index = makeIndex();
    // Every id is asked for; records at 0, 2, 6 or no status must stay with their files, those at
    // 1, 3, 4, 5 or 7 must go with theirs.
    index->deleteRecords({"0", "1", "2", "3", "4", "5", "6", "7", ""});
    const std::string text = indexText();
    for (const char* kept : {"0", "2", "6", ""}) {
        EXPECT_NE(text.find(std::string("id=\"") + kept + "\""), std::string::npos) << kept;
        EXPECT_TRUE(exists(folder.file(std::string("s") + kept + ".flv"))) << kept;
    }
    for (const char* removed : {"1", "3", "4", "5", "7"}) {
        EXPECT_EQ(text.find(std::string("id=\"") + removed + "\""), std::string::npos) << removed;
        EXPECT_FALSE(exists(folder.file(std::string("s") + removed + ".flv"))) << removed;
    }
    EXPECT_TRUE(exists(folder.file("s1.flvc.meta"))) << "side files stay";
}

TEST_F(RecordIndexTest, PurgeWithoutAgeDropsFinishedRecordsWhoseFileIsGone) {
    // Only here.flv exists; the three "gone" records all name one missing file.
    writeWholeFile(folder.file("here.flv"), "x");
    writeIndex("<record id=\"gone1\" appname=\"a\" livename=\"b\" status=\"1\">" + folder.file("gone.flv") + "</record>"
               "<record id=\"here\" appname=\"a\" livename=\"b\" status=\"1\">" + folder.file("here.flv") + "</record>"
               "<record id=\"gone0\" appname=\"a\" livename=\"b\" status=\"0\">" + folder.file("gone.flv") + "</record>"
               "<record id=\"gone6\" appname=\"a\" livename=\"b\" status=\"6\">" + folder.file("gone.flv") + "</record>");
    // keepDays 0 sets no age limit, so only a missing file can remove a record.
    auto index = makeIndex(0);
    // The missing file takes away the status 1 record alone; those at 0 and 6 stay although their
    // file is gone too.
    index->purgeOnce();
    const std::string text = indexText();
    EXPECT_EQ(text.find("gone1"), std::string::npos);
    for (const char* kept : {"\"here\"", "gone0", "gone6"}) EXPECT_NE(text.find(kept), std::string::npos) << kept;
}

// Local midnight-relative wall times for the clock.
int64_t localMs(int year, int month, int day, int hour, int minute) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    // tm_isdst -1 lets mktime decide whether summer time applies, so the result is the real
    // instant of that local wall time, in milliseconds.
    time.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&time)) * 1000;
}

TEST_F(RecordIndexTest, PurgeByAgeCountsRealDaysAndKeepsDatesItCannotRead) {
    // "old" was made at 23:00 on the last day of a month; "odd" has a date that does not parse;
    // "open" is years old but still at status 0.
    writeIndex(R"(<record id="old" appname="a" livename="b" status="1" createDate="2024-01-31 23:00:00">/x</record>)"
               R"(<record id="odd" appname="a" livename="b" status="1" createDate="yesterday">/y</record>)"
               R"(<record id="open" appname="a" livename="b" status="0" createDate="2023-01-01 00:00:00">/z</record>)");
    // keepDays 1, with the test's manual clock in place of the wall clock for the rest of this
    // scope.
    auto index = makeIndex(1);
    platform::ManualClock clock;
    platform::ScopedClockOverride override(clock);
    // 22:59 on the next day is 23 hours 59 minutes after old's create date, one minute short of a
    // day.
    clock.setWallMs(localMs(2024, 2, 1, 22, 59));
    index->purgeOnce();
    EXPECT_NE(indexText().find("\"old\""), std::string::npos) << "23 h 59 min is not a day";
    // 23:00 is exactly 24 hours later, although the day of the month went from the last to 1.
    clock.setWallMs(localMs(2024, 2, 1, 23, 0));
    index->purgeOnce();
    const std::string text = indexText();
    EXPECT_EQ(text.find("\"old\""), std::string::npos) << "a day after, although a new month began";
    EXPECT_NE(text.find("\"odd\""), std::string::npos);
    EXPECT_NE(text.find("\"open\""), std::string::npos) << "an open record is never deleted";
}

TEST_F(RecordIndexTest, RecoveryHandsOverStoppedAndOpenRecordingsByTheirEnding) {
    // live/auto and live/manual are configured channels with different record types, and only
    // manual has playback="true"; live/gone is not configured.
    testsupport::writeWholeFile(folder.file("conf/liveinfo.xml"),
                                R"(<lives><live id="1" appname="live" livename="auto" recordType="2"/>)"
                                R"(<live id="2" appname="live" livename="manual" recordType="1" playback="true"/></lives>)");
    // Reads the file just written from the root's conf folder.
    loadLiveInfos();
    writeIndex(R"(<record id="1" appname="live" livename="auto" status="6">/d/A.FLV</record>)"
               R"(<record id="2" appname="live" livename="auto" status="6">/d/b.ts</record>)"
               R"(<record id="3" appname="live" livename="auto" status="0">/d/c.mp4</record>)"
               R"(<record id="4" appname="live" livename="auto" status="1">/d/d.flv</record>)"
               R"(<record id="5" appname="live" livename="manual" status="0">/d/e.flv</record>)"
               R"(<record id="6" appname="live" livename="manual" status="6">/d/f.flv</record>)"
               R"(<record id="7" appname="live" livename="gone" status="0">/d/g.flv</record>)"
               R"(<record id="8" appname="live" livename="gone" status="6">.flv</record>)");
    auto index = makeIndex();
    const std::string before = indexText();
    // The expected hand-overs: record 1 (status 6, upper-case .FLV) with no flag, record 3 (status
    // 0, .mp4) with mp4, and record 6 of manual with timeshift. Records 2 (.ts), 4 (status 1), 5
    // (open on manual) and both of the unconfigured channel are not handed over, even when that
    // channel is asked for by name.
    index->recoverAllRecords();
    index->recoverRecords("live", "gone", false);
    EXPECT_EQ(finaliser.calls, (std::vector<std::string>{"1 live/auto /d/A.FLV", "3 live/auto /d/c.mp4 mp4",
                                                         "6 live/manual /d/f.flv timeshift"}));
    EXPECT_EQ(indexText(), before) << "recovery changes no status itself";
}

TEST_F(RecordIndexTest, DamagedIndexIsKeptAsideByTheNextEditAndASecondOneBesideTheFirst) {
    // Makes the folder, then puts a truncated document in place of the index.
    writeIndex("");
    writeWholeFile(folder.file("recordIndex/recordIndex.xml"), "<root><record id=\"a\"");
    auto index = makeIndex();
    // A damaged index lists as null and stays where it is until an edit comes.
    EXPECT_EQ(index->listRecordsJson(), "null\n");
    EXPECT_FALSE(exists(folder.file("recordIndex/recordIndex.xml.bak"))) << "a read moves nothing";
    // The first edit moves the damaged text, unchanged, to .bak, saves a fresh empty root and
    // reports the save as made.
    EXPECT_TRUE(index->clearAppend("", "live", "ch1"));
    EXPECT_EQ(readWholeFile(folder.file("recordIndex/recordIndex.xml.bak")), "<root><record id=\"a\"");
    EXPECT_EQ(indexText(), "<root />\n");

    // A second damaged file arrives while .bak is already taken.
    writeWholeFile(folder.file("recordIndex/recordIndex.xml"), "<root><record id=\"b\"");
    testsupport::LogCapture log;
    // .bak is left as it is; the next free name, .bak.1, takes the new text, and the move is
    // logged as a warning.
    EXPECT_TRUE(index->stopRecords("", "live", "ch1"));
    EXPECT_EQ(readWholeFile(folder.file("recordIndex/recordIndex.xml.bak")), "<root><record id=\"a\"")
        << "the first damaged index is never replaced";
    EXPECT_EQ(readWholeFile(folder.file("recordIndex/recordIndex.xml.bak.1")), "<root><record id=\"b\"");
    EXPECT_TRUE(log.contains("WARN record index: " + index->indexPath() + " does not parse, kept as " +
                             index->indexPath() + ".bak.1"))
        << log.text();
    EXPECT_EQ(indexText(), "<root />\n");
}

// An index that cannot be opened now is no damaged index: every edit is refused with the reason, the
// file keeps every byte, and a read sees no records rather than half of them.
TEST_F(RecordIndexTest, AnIndexThatCannotBeReadIsNeitherSetAsideNorWrittenOver) {
    // What the unreadable file holds each round: one finished append record and one open record.
    const std::string records =
        R"(<record id="a" appname="live" livename="ch1" status="1" append="true">/d/1.flv</record>)"
        R"(<record id="b" appname="live" livename="ch1" status="0">/d/2.flv</record>)";
    // An empty index, so that the warm-up edits below have a file to work on.
    writeIndex("");
    auto index = makeIndex();
    // Each edit that changes the index, reduced to whether it reports a save.
    const struct {
        const char* name;
        std::function<bool()> edit;  // whether it says it saved; one that says nothing gives false
    } edits[] = {
        {"addRecord", [&] { return index->addRecord("", "live", "ch1", "/d/3.flv", {}, false).has_value(); }},
        {"clearAppend", [&] { return index->clearAppend("", "live", "ch1"); }},
        {"stopRecords", [&] { return index->stopRecords("", "live", "ch1"); }},
        {"deleteRecords", [&] { return index->deleteRecords({"a"}); }},
        {"finishRecord", [&] { index->finishRecord("live", "ch1", "b", false); return false; }},
        {"markRecordsRemoved", [&] {
             index->markRecordsRemoved("live", "ch1", "/d/2");  // queued: waited for here
             // The edit runs from the index's queue, so this waits until no thread is queued on
             // the lock before the log and the file are checked.
             EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(index->lockPath()) == 0; }));
             return false;
         }},
        {"takeAppendFile", [&] { return !index->takeAppendFile("live", "ch1").empty(); }},
    };
    // The sanitizers' type check opens a pipe the first time it meets a class: each edit runs once
    // before the descriptors run out.
    for (const auto& edit : edits) (void)edit.edit();
    (void)index->listRecordsJson();
    // Each way of making the index unreadable is tried against every edit and one read.
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        testsupport::UnreadableFile file(way, index->indexPath(), "<root>" + records + "</root>");
        // The error line each refused edit must log, naming the reason of this way.
        const std::string refusal = "ERROR record index: " + index->indexPath() + " " +
                                    testsupport::unreadableReason(way) +
                                    ": the change is refused and the file is not written";
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(testsupport::unreadableName(way)) + ", " + edit.name);
            testsupport::LogCapture log;
            bool saved = true;
            // The lock file takes the one descriptor left.
            file.whileUnreadable([&] { saved = edit.edit(); }, 1);
            // A refused edit reports no save, and the file keeps every byte it had.
            EXPECT_FALSE(saved);
            EXPECT_EQ(file.changes(), "");
            EXPECT_TRUE(log.contains(refusal)) << log.text();
        }
        testsupport::LogCapture log;
        std::string listed;
        // A read in the same state reports no records at all rather than those it could get, and
        // logs why.
        file.whileUnreadable([&] { listed = index->listRecordsJson(); }, 1);
        EXPECT_EQ(listed, "null\n");
        EXPECT_TRUE(log.contains("ERROR record index: " + index->indexPath() + " " + testsupport::unreadableReason(way) +
                                 ": it reads as empty this time"))
            << log.text();
    }
}

TEST_F(RecordIndexTest, ListGivesEveryRecordAsText) {
    // The second element is no record but is listed too, with every field it lacks as an empty
    // string.
    writeIndex(R"(<record id="a" appname="live" livename="ch1" status="1" append="false" createDate="2024-05-06 07:08:09">/d/1.flv</record>)"
               R"(<other id="b"/>)");
    auto index = makeIndex();
    // Keys come in name order, and fileName is the element's text.
    EXPECT_EQ(index->listRecordsJson(),
              "[{\"appName\":\"live\",\"append\":\"false\",\"createDate\":\"2024-05-06 07:08:09\",\"fileName\":\"/d/1.flv\","
              "\"id\":\"a\",\"liveName\":\"ch1\",\"status\":\"1\"},{\"appName\":\"\",\"append\":\"\",\"createDate\":\"\","
              "\"fileName\":\"\",\"id\":\"b\",\"liveName\":\"\",\"status\":\"\"}]\n");
}

TEST_F(RecordIndexTest, AnotherHolderOfTheLockKeepsEditsWaitingAndItsOwnEditSurvives) {
    writeIndex(R"(<record id="a" appname="live" livename="ch1" status="1">/d/1.flv</record>)"
               R"(<record id="b" appname="live" livename="ch1" status="0">/d/2.flv</record>)");
    auto index = makeIndex();
    // What the recording manager does: take the lock, mark a finished record as handled, write the file.
    int fd = ::open(index->lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // While holding the lock the other holder rewrites the file, moving a to 7.
    writeIndex(R"(<record id="a" appname="live" livename="ch1" status="7">/d/1.flv</record>)"
               R"(<record id="b" appname="live" livename="ch1" status="0">/d/2.flv</record>)");
    std::atomic<bool> done{false};
    // The server's stop runs on a thread of its own because it blocks until the lock is free.
    std::thread server([&] {
        index->stopRecords("", "live", "ch1");
        done = true;
    });
    // 300 ms gives a stop that does not wait time to finish; done still false shows it is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the server waits for the lock";
    ::close(fd);
    // Closing the descriptor lets the flock go, so the stop can run and the thread ends.
    server.join();
    const std::string text = indexText();
    // a keeps the other holder's 7 and b gets the stop's 6: the index reads the file once it has
    // the lock, not before.
    EXPECT_NE(text.find("id=\"a\" appname=\"live\" livename=\"ch1\" status=\"7\""), std::string::npos) << text;
    EXPECT_NE(text.find("id=\"b\" appname=\"live\" livename=\"ch1\" status=\"6\""), std::string::npos) << text;
    EXPECT_TRUE(exists(index->lockPath())) << "the lock file stays";
}

// While another program holds the lock file, queued edits wait as jobs of the index's queue and hold none
// of the disk threads (40 blocking waiters once held them all, and an unrelated call waited); once the
// lock is let go every edit is made, in the order queued, and every caller's continuation runs.
TEST_F(RecordIndexTest, QueuedEditsWaitForAnotherHolderWithoutDiskThreadsAndAreAllMadeInOrderAfterIt) {
    auto index = makeIndex();
    // The shared pool that runs the index's disk calls; its thread count before the wait is the
    // yardstick for whether waiting edits held threads.
    DiskWriterPool& calls = DiskWriterPool::calls();
    const int threadsBefore = calls.threadCount();
    int fd = ::open(index->lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    constexpr int kEdits = 40;
    std::mutex answersMutex;
    std::vector<std::string> answers;  // answersMutex
    // Each edit gets its own id and file, and its continuation records the answer, or "refused"
    // when it gets none.
    for (int i = 0; i < kEdits; ++i) {
        const std::string id = "id" + std::to_string(i);
        index->queueAddRecord(id, "live", "ch1", "/d/" + std::to_string(i) + ".flv", {}, false, "", folder.path(),
                              [&](std::optional<std::string> answer) {
                                  std::lock_guard<std::mutex> lock(answersMutex);
                                  answers.push_back(answer.value_or("refused"));
                              });
    }
    // Every edit is waiting on the lock right after it is queued, before any is made.
    EXPECT_EQ(RecordIndexLock::threadsQueued(index->lockPath()), static_cast<size_t>(kEdits));
    std::atomic<bool> unrelated{false};
    // A call on an unrelated file must still find a disk thread and run while the 40 edits wait.
    EXPECT_TRUE(calls.runCall(folder.file("unrelated"), [&] { unrelated = true; }));
    EXPECT_TRUE(eventually([&] { return unrelated.load(); })) << "the waiting edits hold the disk threads";
    // Past the pool's held time: a pool whose threads waited would start more.
    const auto heldTimePassed = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    // Polls until 2.5 s have passed or the pool has grown; a grown pool fails the check below.
    while (std::chrono::steady_clock::now() < heldTimePassed && calls.threadCount() == threadsBefore) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(calls.threadCount(), threadsBefore);
    {
        std::lock_guard<std::mutex> lock(answersMutex);
        EXPECT_TRUE(answers.empty());
    }
    // No edit has run yet, so the index file has not even been made.
    EXPECT_FALSE(exists(index->indexPath())) << "no edit is made while the lock file is held";
    ::close(fd);
    // Once the lock is free every continuation must run.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(answersMutex);
        return answers.size() == static_cast<size_t>(kEdits);
    }));
    const std::string text = indexText();
    size_t previous = 0;
    // Positions in the saved file must rise with the queue order: id0 before id1, and so on to
    // id39.
    for (int i = 0; i < kEdits; ++i) {
        const std::string record = "id=\"id" + std::to_string(i) + "\"";
        const size_t at = text.find(record);
        ASSERT_NE(at, std::string::npos) << record << " is missing: " << text;
        EXPECT_GT(at, previous) << record << " is out of order";
        previous = at;
    }
    std::lock_guard<std::mutex> lock(answersMutex);
    // Sorting puts equal answers side by side, so unique returning end means no answer came twice.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "refused"), 0);
    EXPECT_EQ(std::unique(answers.begin(), answers.end()), answers.end()) << "every edit answered once";
}

// Index edits made on a thread of their own, one after another; done() once all have returned.
class Editor {
public:
    // The thread starts as soon as the Editor is built and sets done_ after the edits return.
    explicit Editor(std::function<void()> edits) : thread_([this, edits] {
        edits();
        done_ = true;
    }) {}
    // Joining here makes the end of an Editor's scope wait for its edits, even when a check before
    // it failed.
    ~Editor() { thread_.join(); }
    bool done() const { return done_; }

private:
    // Declared before thread_: members are built in declaration order, so the flag exists before
    // the thread can set it.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The purge of an index of thousands of recordings looks at their files with the index free: an edit
// made while a look is held up (as a slow disk holds it) goes through, and the purge's removal keeps it.
TEST_F(RecordIndexTest, ThePurgeLooksAtTheFilesWithTheIndexFreeAndKeepsTheEditsMadeMeanwhile) {
    // 3000 finished records over 50 channels; files exist only for even numbers.
    constexpr int kRecords = 3000;
    std::string records;
    for (int i = 0; i < kRecords; ++i) {
        const std::string file = folder.file("r" + std::to_string(i) + ".flv");
        if (i % 2 == 0) writeWholeFile(file, "x");  // the odd ones are gone
        records += "<record id=\"r" + std::to_string(i) + "\" appname=\"live\" livename=\"ch" + std::to_string(i % 50) +
                   "\" status=\"1\">" + file + "</record>";
    }
    writeIndex(records);
    // Every file call of the index passes this gate and waits there until it opens; arrivals
    // counts the calls.
    testsupport::Gate disk;
    beforeFileCall = [&](const std::string&) { disk.pass(); };
    fileAnswerMs = 600000;  // the disk answers once the edit is made, however slow the machine
    auto index = makeIndex(0);
    {
        // The purge starts first and stops at its first file call.
        Editor purge([&] { index->purgeOnce(); });
        EXPECT_TRUE(eventually([&] { return disk.arrivals() >= 1; }));
        // If the purge held the index during its file checks, this add and stop would wait on the
        // gate, which opens only once they are done.
        Editor editor([&] {
            (void)index->addRecord("new", "live", "ch1", "/d/new.flv", {}, false);
            (void)index->stopRecords("new", "live", "ch1");
        });
        EXPECT_TRUE(eventually([&] { return editor.done(); })) << "the index waits for the purge's file checks";
        // Opening the gate lets the purge finish; leaving the scope then joins the editor and the
        // purge.
        disk.open();
    }
    const std::string text = indexText();
    for (int i = 0; i < kRecords; ++i) {
        const bool listed = text.find("id=\"r" + std::to_string(i) + "\"") != std::string::npos;
        // Even records stay; odd ones, whose files are missing, are removed.
        ASSERT_EQ(listed, i % 2 == 0) << i;
    }
    // The new record was saved during the purge's checks, and the purge's removal must not drop
    // it.
    EXPECT_NE(text.find("id=\"new\" appname=\"live\" livename=\"ch1\""), std::string::npos) << "kept by the purge";
    // 3000 looks plus 1500 deletions of the missing files make 4500 calls.
    EXPECT_EQ(disk.arrivals(), kRecords + kRecords / 2) << "each file looked at once, each gone one deleted once";
}

// The files go once the index no longer lists their records, and the index is free meanwhile.
TEST_F(RecordIndexTest, DeletedRecordsFilesGoAfterTheEditWithTheIndexFree) {
    const std::string kept = folder.file("kept.flv");
    const std::string first = folder.file("first.flv");
    const std::string second = folder.file("second.flv");
    for (const std::string& file : {kept, first, second}) writeWholeFile(file, "x");
    // a and b are finished and go; c is open and stays.
    writeIndex(R"(<record id="a" appname="live" livename="ch1" status="1">)" + first + "</record>"
               R"(<record id="b" appname="live" livename="ch1" status="1">)" + second + "</record>"
               R"(<record id="c" appname="live" livename="ch1" status="0">)" + kept + "</record>");
    testsupport::Gate disk;
    std::mutex seenMutex;
    std::vector<std::string> indexAtDeletion;  // seenMutex
    // Keeps the index as saved at the start of each file call, then waits at the gate.
    beforeFileCall = [&](const std::string&) {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            indexAtDeletion.push_back(indexText());
        }
        disk.pass();
    };
    fileAnswerMs = 600000;  // the disk answers once the edit is made, however slow the machine
    auto index = makeIndex();
    std::atomic<bool> deleted{false};
    {
        Editor deleting([&] { deleted = index->deleteRecords({"a", "b", "c"}); });
        EXPECT_TRUE(eventually([&] { return disk.arrivals() >= 1; }));
        // This add must finish while the first file deletion waits at the gate.
        Editor editor([&] { (void)index->addRecord("new", "live", "ch2", "/d/new.flv", {}, false); });
        EXPECT_TRUE(eventually([&] { return editor.done(); })) << "the index waits for the deletion of files";
        EXPECT_TRUE(exists(first) || exists(second)) << "the first deletion is held";
        disk.open();
    }
    EXPECT_TRUE(deleted);
    // Two calls, for the files of a and b; kept.flv is never touched.
    ASSERT_EQ(indexAtDeletion.size(), 2u) << "only the removed records' files";
    // Every snapshot lacks a and b: the index is saved before any file is deleted.
    for (const std::string& text : indexAtDeletion) {
        EXPECT_EQ(text.find("id=\"a\""), std::string::npos) << text;
        EXPECT_EQ(text.find("id=\"b\""), std::string::npos) << text;
    }
    EXPECT_FALSE(exists(first));
    EXPECT_FALSE(exists(second));
    EXPECT_TRUE(exists(kept)) << "an open record's file stays";
    const std::string text = indexText();
    EXPECT_NE(text.find("id=\"c\""), std::string::npos);
    EXPECT_NE(text.find("id=\"new\""), std::string::npos);
}

// Counts the purge's calls on each file, and lets the test stall the disk threads' calls on the files of a
// folder as a disk that does not answer would: they count as a file system of their own, and wait.
class FrozenFolder {
public:
    // Stalls the disk threads' calls on files under the given folder prefix until thaw.
    explicit FrozenFolder(const std::string& folder) : folder_(folder) { DiskWriterPool::stallWritersNamed(folder_); }
    // Thawing in the destructor keeps a failing test from leaving the writers stalled for the next
    // one.
    ~FrozenFolder() { thaw(); }
    FrozenFolder(const FrozenFolder&) = delete;
    FrozenFolder& operator=(const FrozenFolder&) = delete;
    void thaw() { DiskWriterPool::releaseStalledWriters(); }
    // A beforeFileCall that counts each call by file under the mutex, since the calls come from
    // disk threads.
    std::function<void(const std::string& file)> counter() {
        return [this](const std::string& file) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_[file];
        };
    }
    // A file never counted is inserted here with 0 and gives 0.
    int callsOn(const std::string& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_[file];
    }

private:
    const std::string folder_;
    std::mutex mutex_;
    std::map<std::string, int> calls_;  // mutex_
};

// A look at a file whose disk does not answer holds up only that file's records: the purge's pass ends
// within its bound with the records of the files whose disks answered removed; the next pass does not
// ask the held file again, and a pass after the disk answers removes its record.
TEST_F(RecordIndexTest, APurgeLeavesTheRecordOfAFileWhoseDiskDoesNotAnswerToALaterPass) {
    // Neither file exists: the held one is under frozen/, whose calls stall, while the other
    // answers at once.
    const std::string held = folder.file("frozen/gone.flv");
    const std::string answering = folder.file("gone.flv");
    writeIndex(R"(<record id="held" appname="live" livename="ch1" status="1">)" + held + "</record>"
               R"(<record id="free" appname="live" livename="ch1" status="1">)" + answering + "</record>");
    FrozenFolder disk(folder.file("frozen/"));
    beforeFileCall = disk.counter();
    auto index = makeIndex(0);
    // The pass must end within its bound with the answered missing file's record gone and the held
    // one kept.
    index->purgeOnce();
    EXPECT_EQ(indexText().find("\"free\""), std::string::npos) << "its disk answered";
    EXPECT_NE(indexText().find("\"held\""), std::string::npos) << "its disk has not answered";
    // The second pass keeps the held record without asking its file again, as the count below
    // proves.
    index->purgeOnce();
    EXPECT_NE(indexText().find("\"held\""), std::string::npos);
    disk.thaw();
    // Repeats the purge until the late look is answered and a later pass removes the record.
    EXPECT_TRUE(eventually([&] {
        index->purgeOnce();
        return indexText().find("\"held\"") == std::string::npos;
    }));
    EXPECT_TRUE(eventually([&] { return disk.callsOn(held) == 3; }))
        << disk.callsOn(held) << ": the first look (answered late), the last one and the deletion, no more";
    // The answering file is looked at once and deleted once, two calls in all.
    EXPECT_EQ(disk.callsOn(answering), 2) << "a look and a deletion";
}

// By age, the records go at once, and a file whose disk does not answer is deleted once it does, while
// the others' files are deleted within the bound.
TEST_F(RecordIndexTest, APurgeByAgeDeletesEachFileAsItsDiskAnswers) {
    const std::string held = folder.file("frozen/old.flv");
    const std::string answering = folder.file("old.flv");
    ::mkdir(folder.file("frozen").c_str(), 0755);
    // Both files are written, so frozen/ is made just before.
    for (const std::string& file : {held, answering}) writeWholeFile(file, "x");
    // Both records are years old at keepDays 1.
    writeIndex(R"(<record id="held" appname="a" livename="b" status="1" createDate="2020-01-01 00:00:00">)" + held +
               "</record>"
               R"(<record id="free" appname="a" livename="b" status="1" createDate="2020-01-01 00:00:00">)" + answering +
               "</record>");
    FrozenFolder disk(folder.file("frozen/"));
    auto index = makeIndex(1);
    // Both records leave the index in one pass; only the file on the answering disk is gone when
    // it returns.
    index->purgeOnce();
    EXPECT_EQ(indexText().find("id=\""), std::string::npos) << indexText();
    EXPECT_FALSE(exists(answering));
    EXPECT_TRUE(exists(held)) << "its disk has not answered";
    disk.thaw();
    // The held file's deletion is made once its disk answers, after the pass has ended.
    EXPECT_TRUE(eventually([&] { return !exists(held); }));
}

// Many threads edit the index at once while another purges thousands of records: each is served in the
// order it came, the purge's read and its removal included, whatever the others ask meanwhile.
TEST_F(RecordIndexTest, EditsAndThePurgeAreServedInTheOrderTheyCame) {
    constexpr int kRecords = 3000;
    constexpr int kEditors = 8;
    std::string records;
    for (int i = 0; i < kRecords; ++i) {
        // All 3000 files are missing, so the purge removes every record.
        records += "<record id=\"r" + std::to_string(i) + "\" appname=\"live\" livename=\"ch" + std::to_string(i % 50) +
                   "\" status=\"1\">" + folder.file("gone" + std::to_string(i) + ".flv") + "</record>";
    }
    writeIndex(records);
    auto index = makeIndex(0);
    std::mutex orderMutex;
    std::vector<std::string> order;  // orderMutex
    // Appends each finisher's name as it returns, in the order they return.
    auto served = [&](const std::string& who) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(who);
    };
    // Waits until the lock's queue holds exactly this many threads.
    auto queued = [&](size_t threads) {
        return eventually([&] { return RecordIndexLock::threadsQueued(index->lockPath()) == threads; });
    };
    std::vector<std::unique_ptr<Editor>> editors;
    std::unique_ptr<Editor> purge;
    {
        // Holding the lock here makes every later caller queue, so their order is the order they
        // are started in.
        RecordIndexLock busy(index->lockPath(), "a test's hold");
        purge = std::make_unique<Editor>([&] {
            index->purgeOnce();
            served("purge");
        });
        // The purge has queued for its read once the count is 2.
        EXPECT_TRUE(queued(2)) << "the purge's read waits";
        for (int e = 0; e < kEditors; ++e) {
            const std::string name = "e" + std::to_string(e);
            // name is captured by value because the loop's string ends with each turn.
            editors.push_back(std::make_unique<Editor>([&, name] {
                (void)index->addRecord(name, "live", name, "/d/" + name + ".flv", {}, false);
                served(name);
            }));
            // Each editor starts only after the one before it has queued, which fixes their order.
            EXPECT_TRUE(queued(static_cast<size_t>(e) + 3)) << name;
        }
    }
    // Leaving the scope let busy go and the queue run; clearing the editors and resetting the
    // purge join their threads.
    editors.clear();
    purge.reset();
    // The purge's read came first; its removal queued behind the editors that were waiting by then.
    const std::vector<std::string> arrival = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "purge"};
    EXPECT_EQ(order, arrival);
    const std::string text = indexText();
    EXPECT_EQ(text.find("id=\"r"), std::string::npos) << "every record whose file is gone is purged";
    for (const char* name : {"e0", "e7"}) EXPECT_NE(text.find(std::string("id=\"") + name + "\""), std::string::npos);
}

}  // namespace

namespace {

// The notes a stop leaves beside recordings whose records the index had not opened: the next start adds
// each record whose file exists, stopped so that the recovery finishes it, with the note's id, date and
// metadata, and removes its note; the note of a file that does not exist adds nothing.
TEST_F(RecordIndexTest, TheNotesOfAStopAreAddedAsStoppedRecordsOnlyForFilesThatExist) {
    // The folder the notes are looked for in; the recordings lie in a dated folder under app and
    // channel.
    const std::string data = folder.file("data");
    const std::string day = data + "/live/a/2026/12/16";
    std::filesystem::create_directories(day);
    RecordNote written;
    written.id = "note-id-1";
    written.app = "live";
    written.name = "a";
    written.file = day + "/written.flv";
    written.createDate = "2026-12-16 10:00:00";
    written.metadata = {{"m_title", "news"}};
    writeWholeFile(written.file, "FLV");
    // A copy of the same note with another id and a file that is never created.
    RecordNote lost = written;
    lost.id = "note-id-2";
    lost.file = day + "/lost.flv";
    ASSERT_TRUE(writeRecordNote(written));
    ASSERT_TRUE(writeRecordNote(lost));
    auto index = makeIndex();
    testsupport::LogCapture log;

    // Scans the data folder for notes and adds each noted recording whose file exists to the
    // index.
    addNotedRecords(*index, {data});

    const std::string text = indexText();
    // Only written's file is listed; lost's note adds nothing.
    EXPECT_NE(text.find(">" + written.file + "</record>"), std::string::npos) << text;
    EXPECT_EQ(text.find(lost.file), std::string::npos) << text;
    EXPECT_EQ(attributeOf(text, "id"), "note-id-1") << text;
    EXPECT_EQ(attributeOf(text, "createDate"), "2026-12-16 10:00:00") << text;
    EXPECT_EQ(attributeOf(text, "m_title"), "news") << text;
    // The record is stopped, so that the recovery finishes it.
    EXPECT_EQ(attributeOf(text, "status"), recordIndexStatusText(RecordIndexStatus::kStopped)) << text;
    // Both notes are removed, the lost one's too.
    EXPECT_FALSE(exists(recordNotePathOf(written.file)));
    EXPECT_FALSE(exists(recordNotePathOf(lost.file)));
    EXPECT_TRUE(log.contains("record index: the record of live/a for " + written.file)) << log.text();
    EXPECT_TRUE(log.contains("for " + lost.file + ", which does not exist: no record is added")) << log.text();
    // The recovery then finishes the added record.
    index->recoverRecords("live", "a", false);
    // The recovery hands the added record over with the note's id and no flag.
    ASSERT_EQ(finaliser.calls.size(), 1u);
    EXPECT_EQ(finaliser.calls[0], "note-id-1 live/a " + written.file);
}

}  // namespace
