// The schedule rule: when a task is due, and which task of a channel is started or stopped.
#include "archive/RecordChannel.h"
#include "tests/archive/ArchiveTestTools.h"

#include <gtest/gtest.h>

namespace {

using archivetest::timeOn;

// Each row is one due check; what names the row in a failure message.
struct DueCase {
    const char* what;
    const char* start;
    const char* end;
    const char* days;
    int weekday;  // 0 Sunday .. 6 Saturday
    int hour, minute, second;
    bool due;
};

// Windows are start-inclusive and end-exclusive within one day, and "24:00:00" is accepted as an
// end. The day list is digits with 0 and 7 for Sunday, and commas are allowed. A window whose end
// is before its start is never due. A malformed time or an empty day list is never due.
const DueCase kDueCases[] = {
    {"inside the window", "10:00:00", "10:02:00", "1", 1, 10, 1, 0, true},
    {"the start itself", "10:00:00", "10:02:00", "1", 1, 10, 0, 0, true},
    {"one second before the start", "10:00:00", "10:02:00", "1", 1, 9, 59, 59, false},
    {"the end is exclusive", "10:00:00", "10:02:00", "1", 1, 10, 2, 0, false},
    {"the last second", "10:00:00", "10:02:00", "1", 1, 10, 1, 59, true},
    {"another weekday", "10:00:00", "10:02:00", "1", 2, 10, 1, 0, false},
    {"working days with commas", "08:30:00", "17:00:00", "1,2,3,4,5", 5, 12, 0, 0, true},
    {"working days on Saturday", "08:30:00", "17:00:00", "1,2,3,4,5", 6, 12, 0, 0, false},
    {"12 is Monday and Tuesday", "00:00:00", "24:00:00", "12", 2, 12, 0, 0, true},
    {"12 is not Wednesday", "00:00:00", "24:00:00", "12", 3, 12, 0, 0, false},
    {"7 is Sunday", "00:00:00", "24:00:00", "7", 0, 12, 0, 0, true},
    {"0 is Sunday", "00:00:00", "24:00:00", "0", 0, 12, 0, 0, true},
    {"7 is not Saturday", "00:00:00", "24:00:00", "7", 6, 12, 0, 0, false},
    {"a window up to midnight, just before it", "00:00:00", "24:00:00", "1", 1, 23, 59, 59, true},
    {"windows do not cross midnight (before)", "22:00:00", "02:00:00", "0123456", 1, 23, 0, 0, false},
    {"windows do not cross midnight (after)", "22:00:00", "02:00:00", "0123456", 2, 1, 0, 0, false},
    {"a time with two numbers is no time", "10:00", "11:00:00", "1", 1, 10, 30, 0, false},
    {"a time with letters after it is no time", "10:00:00x", "11:00:00", "1", 1, 10, 30, 0, false},
    {"an empty day list", "00:00:00", "24:00:00", "", 1, 12, 0, 0, false},
};

TEST(ScheduleRule, TaskIsDueInsideItsWindowOnItsDays) {
    for (const DueCase& c : kDueCases) {
        RecordTask task;
        task.startTime = c.start;
        task.endTime = c.end;
        task.daysOfWeek = c.days;
        // Only the times and days are set; isDue needs nothing else from the task.
        EXPECT_EQ(task.isDue(timeOn(c.weekday, c.hour, c.minute, c.second)), c.due) << c.what;
    }
}

// Every task is on channel "3", runs on Monday by default, and has no name unless one is given.
std::unique_ptr<RecordTask> task(const std::string& id, const char* start, const char* end, const char* days = "1",
                                 const char* name = "") {
    auto made = std::make_unique<RecordTask>();
    made->id = id;
    made->liveId = "3";
    made->startTime = start;
    made->endTime = end;
    made->daysOfWeek = days;
    made->name = name;
    return made;
}

// findDueTask returns a task when it is to be started. It returns nullptr while that task is
// recording inside its window, and the same task again when it is to be stopped, then marked
// ended. Starting also stamps recordDate.
TEST(ScheduleRule, OneTaskStartsRunsAndStops) {
    RecordChannel channel;
    channel.addTask(task("a", "10:00:00", "10:02:00"));
    RecordTask& a = *channel.findTask("a");

    EXPECT_EQ(channel.findDueTask(timeOn(1, 9, 59, 59)), nullptr);
    EXPECT_EQ(channel.findDueTask(timeOn(1, 10, 0, 0)), &a);  // to be started
    EXPECT_EQ(a.recordDate, "20261214");
    EXPECT_EQ(channel.currentTask(), &a);
    a.recording = true;  // the controller's start succeeded
    EXPECT_EQ(channel.findDueTask(timeOn(1, 10, 1, 0)), nullptr);
    EXPECT_EQ(channel.findDueTask(timeOn(1, 10, 2, 0)), &a);  // to be stopped
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(channel.findDueTask(timeOn(1, 10, 2, 2)), &a) << "an ended task stays until its stop succeeds";
}

// recording is never set, so each call inside the window counts as a retry of a failed start.
// After the window, the task is let go without being ended, so a later due day starts it as new.
TEST(ScheduleRule, AFailedStartIsTriedWhileDueAndLetGoAfter) {
    RecordChannel channel;
    channel.addTask(task("a", "10:00:00", "10:02:00"));
    EXPECT_NE(channel.findDueTask(timeOn(1, 10, 0, 0)), nullptr);
    EXPECT_NE(channel.findDueTask(timeOn(1, 10, 1, 0)), nullptr) << "not recording: started again";
    EXPECT_EQ(channel.findDueTask(timeOn(1, 10, 2, 0)), nullptr);
    EXPECT_EQ(channel.currentTask(), nullptr);
    EXPECT_FALSE(channel.findTask("a")->ended);
    // The next due day starts it normally.
    EXPECT_NE(channel.findDueTask(timeOn(1, 10, 0, 0)), nullptr);
}

// At 10:00 only "b" is due. At 10:36 all three are due, but the recording of "b" keeps the others
// waiting until it is stopped and the current task is cleared; then the smallest id, "B", wins.
TEST(ScheduleRule, TheSmallestDueIdStartsAndTheOtherWaitsForItsEnd) {
    RecordChannel channel;
    channel.addTask(task("b", "10:00:00", "11:00:00"));
    channel.addTask(task("a", "10:30:00", "10:40:00"));
    channel.addTask(task("B", "10:35:00", "10:50:00"));  // "B" < "a" < "b" in byte order

    RecordTask* first = channel.findDueTask(timeOn(1, 10, 0, 0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, "b");
    first->recording = true;
    EXPECT_EQ(channel.findDueTask(timeOn(1, 10, 36, 0)), nullptr) << "the running recording goes on";
    first->recording = false;  // stopped by hand, say
    channel.setCurrentTask(nullptr);
    RecordTask* next = channel.findDueTask(timeOn(1, 10, 36, 0));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->id, "B");
}

// An every-day window from 00:00:00 to 24:00:00 joins the days, so midnight brings no stop. A
// Monday-only window is no longer due on Tuesday, so the recording is stopped there with ended
// set.
TEST(ScheduleRule, AWholeDayWindowRunsAcrossMidnightAndAMondayOnlyOneStopsOnTuesday) {
    RecordChannel everyDay;
    everyDay.addTask(task("a", "00:00:00", "24:00:00", "0123456"));
    ASSERT_NE(everyDay.findDueTask(timeOn(1, 23, 59, 58)), nullptr);
    everyDay.currentTask()->recording = true;
    EXPECT_EQ(everyDay.findDueTask(timeOn(2, 0, 0, 1)), nullptr) << "no stop at midnight";

    RecordChannel mondays;
    mondays.addTask(task("a", "00:00:00", "24:00:00", "1"));
    ASSERT_NE(mondays.findDueTask(timeOn(1, 23, 59, 58)), nullptr);
    mondays.currentTask()->recording = true;
    RecordTask* stopped = mondays.findDueTask(timeOn(2, 0, 0, 1));
    ASSERT_NE(stopped, nullptr);
    EXPECT_TRUE(stopped->ended);
}

// Removing the current task also clears currentTask, so the next pass neither stops nor starts
// anything.
TEST(ScheduleRule, RemovingTheCurrentTaskClearsIt) {
    RecordChannel channel;
    channel.addTask(task("a", "10:00:00", "10:02:00"));
    ASSERT_NE(channel.findDueTask(timeOn(1, 10, 0, 0)), nullptr);
    channel.removeTask("a");
    EXPECT_EQ(channel.currentTask(), nullptr);
    EXPECT_EQ(channel.findDueTask(timeOn(1, 10, 1, 0)), nullptr);
}

// Keys come out sorted (appName, the m_ parameters, name, recordFile), and the embedded quote is
// escaped. A named task uses its name plus the start date and time as the file; an unnamed one
// uses "[live_cam]". The stop body carries only appName and name. With no current task, the start
// body is empty.
TEST(RecordBodies, StartRecordNamesTheFileAndCarriesTheParametersSorted) {
    RecordChannel channel;
    ASSERT_TRUE(channel.parseChannelInfo(
        R"({"id":3,"appName":"live","name":"cam","recordType":1,"recordEnabled":true,"recordStatus":false})"));
    auto named = task("a", "10:00:00", "10:02:00", "1", "news");
    named->parameters = {{"m_zeta", "1"}, {"m_alpha", "x\"y"}};
    channel.addTask(std::move(named));
    channel.addTask(task("b", "11:00:00", "11:30:00"));

    ASSERT_NE(channel.findDueTask(timeOn(1, 10, 0, 0)), nullptr);
    EXPECT_EQ(channel.startRecordBody(),
              "{\"appName\":\"live\",\"m_alpha\":\"x\\\"y\",\"m_zeta\":\"1\",\"name\":\"cam\","
              "\"recordFile\":\"news_20261214100000\"}\n");
    channel.setCurrentTask(nullptr);
    ASSERT_NE(channel.findDueTask(timeOn(1, 11, 0, 0)), nullptr);
    EXPECT_EQ(channel.startRecordBody(),
              "{\"appName\":\"live\",\"name\":\"cam\",\"recordFile\":\"[live_cam]_20261214110000\"}\n");
    EXPECT_EQ(channel.stopRecordBody(), "{\"appName\":\"live\",\"name\":\"cam\"}\n");
    channel.setCurrentTask(nullptr);
    EXPECT_EQ(channel.startRecordBody(), "");
}

// A channel counts as scheduled only for recordType 1 together with recordEnabled true. Values of
// the wrong JSON type read as missing, so recordType stays 0, and a reply that is not an object is
// never scheduled.
TEST(RecordBodies, ChannelInfoDecidesWhetherTheChannelIsScheduled) {
    struct Case {
        const char* reply;
        bool scheduled;
        int recordType;
    };
    const Case cases[] = {
        {R"({"recordType":1,"recordEnabled":true,"appName":"a","name":"b"})", true, 1},
        {R"({"recordType":2,"recordEnabled":true})", false, 2},
        {R"({"recordType":1,"recordEnabled":false})", false, 1},
        {R"({"recordType":"1","recordEnabled":"true"})", false, 0},  // wrong types read as missing
        {R"({})", false, 0},
        {"[1]", false, 0},
    };
    for (const Case& c : cases) {
        RecordChannel channel;
        EXPECT_EQ(channel.parseChannelInfo(c.reply), c.scheduled) << c.reply;
        EXPECT_EQ(channel.recordType, c.recordType) << c.reply;
    }
    // A reply that fails to parse returns false and leaves the fields from the earlier good reply
    // in place.
    RecordChannel channel;
    ASSERT_TRUE(channel.parseChannelInfo(R"({"recordType":1,"recordEnabled":true,"appName":"a","name":"b"})"));
    EXPECT_FALSE(channel.parseChannelInfo("not json"));
    EXPECT_EQ(channel.appName, "a") << "a reply that is not JSON changes nothing";
    EXPECT_EQ(channel.recordType, 1);
}

}  // namespace
