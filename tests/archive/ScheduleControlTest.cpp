// The schedule watcher and the start/stop controller, one pass at a time on a manual clock, against a
// stand-in for the server's admin port.
#include "archive/ArchiveProgram.h"
#include "tests/archive/ArchiveTestTools.h"
#include "tests/archive/FakeAdminPort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnreadableFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using archivetest::taskXml;
using testsupport::readWholeFile;

// These are the exact admin actions expected for channel "3" (live/cam) in a 10:00:00 window with
// no task name. The record file falls back to "[appName_name]_" followed by the window's start
// date and time.
const char kStart3[] = "StartRecord {\"appName\":\"live\",\"name\":\"cam\",\"recordFile\":\"[live_cam]_20261214100000\"}\n";
const char kStop3[] = "StopRecord {\"appName\":\"live\",\"name\":\"cam\"}\n";

class ScheduleControl : public ::testing::Test {
protected:
    // Every test starts with a conf folder and two channels on the admin port: "3" (live/cam) and
    // "4" (live/other).
    ScheduleControl() {
        ::mkdir(folder_.file("conf").c_str(), 0755);
        admin_.addChannel("3", "live", "cam");
        admin_.addChannel("4", "live", "other");
    }

    // Each call builds a fresh program over the same folder and admin port. A second object
    // therefore finds the files the first one left, which is what the reattach tests depend on.
    std::unique_ptr<ArchiveProgram> makeProgram() {
        ArchiveSettings settings;
        settings.rootFolder = folder_.path();
        settings.adminPort = admin_.port();
        return std::make_unique<ArchiveProgram>(settings);
    }
    void schedule(const std::string& tasks) { archivetest::writeSchedule(folder_.file("conf/zelkarchive.xml"), tasks); }
    // One pass of each loop at the given local time on Monday.
    void passAt(ArchiveProgram& program, int hour, int minute, int second) {
        // Only the time of day varies; year, month and Monday are fixed. The watch pass runs
        // before the control pass so a schedule change is merged before any start or stop is
        // decided.
        clock_.set(archivetest::kYear, archivetest::kMonth, archivetest::kMonday, hour, minute, second);
        program.scheduleWatchPass();
        program.recordControlPass();
    }
    // This is the file where the program remembers the tasks it has started; a stop that succeeds
    // removes the item again.
    std::string startedTasks() const { return readWholeFile(folder_.file("conf/zelkarchiveTask.xml")); }
    // Taking the actions also clears them, so each check sees only what was sent since the
    // previous take.
    std::vector<std::string> takeActions() {
        std::vector<std::string> actions = admin_.actions();
        admin_.clearRequests();
        return actions;
    }

    archivetest::LocalClock clock_;
    testsupport::TempFolder folder_;
    archivetest::FakeAdminPort admin_;
};

// The parameters come out sorted by key in the StartRecord body, but the remembered task keeps
// them in schedule order.
TEST_F(ScheduleControl, RecordsInsideTheWindowAndRemembersTheStartedTask) {
    schedule(taskXml("t1", "3", "10:00:00", "10:02:00", "1", "m_b=\"2\" m_a=\"1\""));
    auto program = makeProgram();
    // One second before the window opens, nothing is sent.
    passAt(*program, 9, 59, 59);
    EXPECT_TRUE(takeActions().empty());

    passAt(*program, 10, 0, 0);
    EXPECT_EQ(takeActions(), std::vector<std::string>{"StartRecord {\"appName\":\"live\",\"m_a\":\"1\",\"m_b\":\"2\","
                                                      "\"name\":\"cam\",\"recordFile\":\"[live_cam]_20261214100000\"}\n"});
    EXPECT_EQ(startedTasks(), "<root>\n    <item liveId=\"3\" id=\"t1\" startTime=\"10:00:00\" endTime=\"10:02:00\" "
                              "daysOfWeek=\"1\" m_b=\"2\" m_a=\"1\" />\n</root>\n");
    // 10:01:59 is still inside the window, so no second start and no stop are sent.
    passAt(*program, 10, 1, 59);
    EXPECT_TRUE(takeActions().empty());

    // The end is exclusive: the stop goes out at exactly 10:02:00 and the remembered tasks become
    // empty.
    passAt(*program, 10, 2, 0);
    EXPECT_EQ(takeActions(), std::vector<std::string>{kStop3});
    EXPECT_EQ(startedTasks(), "<root />\n");
    passAt(*program, 10, 3, 0);
    EXPECT_TRUE(takeActions().empty());
}

// The first program is destroyed while it is recording. The second one learns of the recording
// from the started-task file, so it starts nothing at 10:01 and still stops it at 10:02.
TEST_F(ScheduleControl, ASecondObjectReattachesTheRunningRecordingAndStopsIt) {
    schedule(taskXml("t1", "3", "10:00:00", "10:02:00", "1"));
    auto first = makeProgram();
    passAt(*first, 10, 0, 0);
    EXPECT_EQ(takeActions(), std::vector<std::string>{kStart3});
    first.reset();

    auto second = makeProgram();
    passAt(*second, 10, 1, 0);
    EXPECT_TRUE(takeActions().empty()) << "no second recording";
    passAt(*second, 10, 2, 0);
    EXPECT_EQ(takeActions(), std::vector<std::string>{kStop3});
    EXPECT_EQ(startedTasks().find("item"), std::string::npos);
}

// The schedule changes while no program runs. t1 is remembered as started but is no longer
// scheduled, so the next pass stops it even inside its old window and drops channel "3".
TEST_F(ScheduleControl, AStartedTaskThatLeftTheScheduleIsStoppedAndForgotten) {
    schedule(taskXml("t1", "3", "10:00:00", "10:02:00", "1"));
    auto first = makeProgram();
    passAt(*first, 10, 0, 0);
    first.reset();
    schedule(taskXml("t2", "4", "12:00:00", "13:00:00", "1"));
    takeActions();

    auto second = makeProgram();
    passAt(*second, 10, 1, 0);
    EXPECT_EQ(takeActions(), std::vector<std::string>{kStop3});
    EXPECT_EQ(startedTasks(), "<root />\n");
    // The channel map is read under its own mutex.
    std::lock_guard<std::mutex> lock(second->channels().mutex);
    EXPECT_EQ(second->channels().channels.count("3"), 0u) << "the channel went with its last task";
}

// Without a schedule file, the remembered task is neither stopped nor reattached, even after its
// end. An empty schedule written later counts as a real schedule without t1, so t1 is stopped.
TEST_F(ScheduleControl, NoScheduleFileMeansNoReattachUntilItAppears) {
    schedule(taskXml("t1", "3", "10:00:00", "10:02:00", "1"));
    auto first = makeProgram();
    passAt(*first, 10, 0, 0);
    first.reset();
    ASSERT_EQ(::unlink(folder_.file("conf/zelkarchive.xml").c_str()), 0);
    takeActions();

    auto second = makeProgram();
    passAt(*second, 10, 2, 0);
    EXPECT_TRUE(takeActions().empty());
    schedule("");
    passAt(*second, 10, 2, 2);
    EXPECT_EQ(takeActions(), std::vector<std::string>{kStop3});
}

// failStops(2) makes the first two stops fail. The stop is retried on each pass (10:02:00,
// 10:02:02, 10:02:04), giving three stop actions, and the item stays remembered until the third
// one succeeds.
TEST_F(ScheduleControl, StopIsRepeatedUntilTheServerSaysOk) {
    schedule(taskXml("t1", "3", "10:00:00", "10:02:00", "1"));
    auto program = makeProgram();
    passAt(*program, 10, 0, 0);
    admin_.failStops(2);
    takeActions();
    passAt(*program, 10, 2, 0);
    passAt(*program, 10, 2, 2);
    EXPECT_NE(startedTasks().find("item"), std::string::npos) << "kept until the stop succeeds";
    passAt(*program, 10, 2, 4);
    EXPECT_EQ(takeActions(), (std::vector<std::string>{kStop3, kStop3, kStop3}));
    EXPECT_EQ(startedTasks(), "<root />\n");
}

// An empty start reply counts as a failed start, so the start is sent again on the next pass while
// the task is still due. After "ok" at 10:00:04, the pass at 10:00:06 sends nothing: three starts
// in all.
TEST_F(ScheduleControl, AFailedStartIsTriedAgainWhileDue) {
    schedule(taskXml("t1", "3", "10:00:00", "10:02:00", "1"));
    auto program = makeProgram();
    admin_.setStartReply("");
    passAt(*program, 10, 0, 0);
    passAt(*program, 10, 0, 2);
    admin_.setStartReply("ok");
    passAt(*program, 10, 0, 4);
    passAt(*program, 10, 0, 6);
    EXPECT_EQ(takeActions(), (std::vector<std::string>{kStart3, kStart3, kStart3}));
}

TEST_F(ScheduleControl, AChannelNotRecordedBySchedulIsLeftAlone) {
    // Channels 5 and 6 are added with other arguments, and channel 9 is unknown to the admin port.
    // None of their due tasks gets any action.
    admin_.addChannel("5", "live", "manual", 2);
    admin_.addChannel("6", "live", "off", 1, false);
    schedule(taskXml("t5", "5", "10:00:00", "10:02:00", "1") + taskXml("t6", "6", "10:00:00", "10:02:00", "1") +
             taskXml("t9", "9", "10:00:00", "10:02:00", "1"));
    auto program = makeProgram();
    passAt(*program, 10, 0, 0);
    EXPECT_TRUE(takeActions().empty());
}

// Rewriting identical content counts as a new schedule version: it is logged with the task count,
// but the running recording is neither stopped nor restarted.
TEST_F(ScheduleControl, TouchingTheScheduleKeepsTheRecordingAndCountsTheTasks) {
    testsupport::LogCapture log;
    const std::string tasks = taskXml("t1", "3", "10:00:00", "10:30:00", "1") + taskXml("t2", "4", "11:00:00", "12:00:00", "1");
    schedule(tasks);
    auto program = makeProgram();
    passAt(*program, 10, 0, 0);
    takeActions();
    schedule(tasks);  // within the same second: a new version all the same
    // The clock has not moved, so only the file's new version can make this pass differ.
    passAt(*program, 10, 0, 0);
    EXPECT_TRUE(takeActions().empty());
    EXPECT_TRUE(log.contains("zelkarchive.xml changed fixnum 2")) << log.text();
}

// A new name stops the recording at 10:05:00 and starts it again on the next pass. The new file
// name still carries the window's start time, 10:00:00, not the restart time.
TEST_F(ScheduleControl, RenamingARunningTaskRestartsItUnderTheNewName) {
    schedule(taskXml("t1", "3", "10:00:00", "10:30:00", "1", "name=\"news\""));
    auto program = makeProgram();
    passAt(*program, 10, 0, 0);
    takeActions();
    schedule(taskXml("t1", "3", "10:00:00", "10:30:00", "1", "name=\"sport\""));
    passAt(*program, 10, 5, 0);
    passAt(*program, 10, 5, 2);
    EXPECT_EQ(takeActions(), (std::vector<std::string>{kStop3, "StartRecord {\"appName\":\"live\",\"name\":\"cam\","
                                                               "\"recordFile\":\"sport_20261214100000\"}\n"}));
}

// The end moved to 10:04:00 while the clock is at 10:05. The task is stopped and nothing is left
// pending on the channel, so no restart follows.
TEST_F(ScheduleControl, AnEndTimeMovedIntoThePastStopsWithoutRestart) {
    schedule(taskXml("t1", "3", "10:00:00", "10:30:00", "1"));
    auto program = makeProgram();
    passAt(*program, 10, 0, 0);
    takeActions();
    schedule(taskXml("t1", "3", "10:00:00", "10:04:00", "1"));
    passAt(*program, 10, 5, 0);
    passAt(*program, 10, 5, 2);
    EXPECT_EQ(takeActions(), std::vector<std::string>{kStop3});
    std::lock_guard<std::mutex> lock(program->channels().mutex);
    EXPECT_EQ(program->channels().channels.at("3")->pendingTask(), nullptr);
}

// A single pass sends the stop on the old channel before the start on the new one, and the
// remembered task now carries liveId 4.
TEST_F(ScheduleControl, ATaskMovedToAnotherChannelStopsThereAndStartsHere) {
    schedule(taskXml("t1", "3", "10:00:00", "10:30:00", "1"));
    auto program = makeProgram();
    passAt(*program, 10, 0, 0);
    takeActions();
    schedule(taskXml("t1", "4", "10:00:00", "10:30:00", "1"));
    passAt(*program, 10, 1, 0);
    EXPECT_EQ(takeActions(), (std::vector<std::string>{kStop3, "StartRecord {\"appName\":\"live\",\"name\":\"other\","
                                                                "\"recordFile\":\"[live_other]_20261214100000\"}\n"}));
    EXPECT_NE(startedTasks().find("liveId=\"4\""), std::string::npos);
}

// An empty file, unlike an unreadable one, is read as a schedule with no tasks. Only t1 was
// recording, so exactly one stop is sent, and both channels are dropped.
TEST_F(ScheduleControl, AScheduleWithoutRootRemovesEveryTask) {
    schedule(taskXml("t1", "3", "10:00:00", "10:30:00", "1") + taskXml("t2", "4", "11:00:00", "12:00:00", "1"));
    auto program = makeProgram();
    passAt(*program, 10, 0, 0);
    takeActions();
    testsupport::writeWholeFile(folder_.file("conf/zelkarchive.xml"), "");
    passAt(*program, 10, 1, 0);
    EXPECT_EQ(takeActions(), std::vector<std::string>{kStop3});
    std::lock_guard<std::mutex> lock(program->channels().mutex);
    EXPECT_TRUE(program->channels().channels.empty());
}

// Names holding "..", '/', '\' or a newline (the XML reference &#10;) are each refused with a log
// line. "fine name", with a space, is accepted; it is the only task that can start on channel "3",
// even though the refused ids sort before it.
TEST_F(ScheduleControl, TaskNamesThatCannotBeFileNamesAreRefused) {
    testsupport::LogCapture log;
    schedule(taskXml("t1", "3", "10:00:00", "10:30:00", "1", "name=\"../up\"") +
             taskXml("t2", "3", "10:00:00", "10:30:00", "1", "name=\"a/b\"") +
             taskXml("t3", "3", "10:00:00", "10:30:00", "1", "name=\"a\\b\"") +
             taskXml("t4", "3", "10:00:00", "10:30:00", "1", "name=\"a&#10;b\"") +
             taskXml("t5", "3", "10:00:00", "10:30:00", "1", "name=\"fine name\""));
    auto program = makeProgram();
    passAt(*program, 10, 0, 0);
    EXPECT_EQ(takeActions(), std::vector<std::string>{"StartRecord {\"appName\":\"live\",\"name\":\"cam\","
                                                      "\"recordFile\":\"fine name_20261214100000\"}\n"});
    for (const char* id : {"t1", "t2", "t3", "t4"}) {
        EXPECT_TRUE(log.contains(std::string("task id ") + id + " liveId 3 refused")) << id;
    }
}

// After a failed start, t1 is current but not recording. Once the schedule replaces it with t2 on
// the same channel, t1 is dropped entirely and t2 becomes current.
TEST_F(ScheduleControl, ANonRecordingCurrentTaskLeavingTheScheduleIsNotKept) {
    schedule(taskXml("t1", "3", "10:00:00", "10:30:00", "1"));
    auto program = makeProgram();
    admin_.setStartReply("");  // the start fails: t1 stays current, not recording
    passAt(*program, 10, 0, 0);
    schedule(taskXml("t2", "3", "10:00:00", "10:30:00", "1"));
    admin_.setStartReply("ok");
    takeActions();
    passAt(*program, 10, 1, 0);
    std::lock_guard<std::mutex> lock(program->channels().mutex);
    const RecordChannel& channel = *program->channels().channels.at("3");
    ASSERT_NE(channel.currentTask(), nullptr);
    EXPECT_EQ(channel.currentTask()->id, "t2");
    EXPECT_FALSE(channel.hasTask("t1"));
}

// A schedule that cannot be read now is no empty schedule: no task stops, one line says why, and the
// file is merged once it can be read.
TEST_F(ScheduleControl, AScheduleThatCannotBeReadNowStopsNothing) {
    // t1 is recording before the loop, and each way of being unreadable must leave it recording.
    schedule(taskXml("t1", "3", "10:00:00", "10:30:00", "1"));
    auto program = makeProgram();
    passAt(*program, 10, 0, 0);
    EXPECT_EQ(takeActions(), std::vector<std::string>{kStart3});
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        SCOPED_TRACE(testsupport::unreadableName(way));
        {
            testsupport::UnreadableFile file(way, folder_.file("conf/zelkarchive.xml"),
                                             readWholeFile(folder_.file("conf/zelkarchive.xml")));
            testsupport::LogCapture log;
            // The clock is set by hand because the watch passes must run inside whileUnreadable
            // while the control pass runs outside it.
            clock_.set(archivetest::kYear, archivetest::kMonth, archivetest::kMonday, 10, 1, 0);
            file.whileUnreadable([&] {
                program->scheduleWatchPass();
                program->scheduleWatchPass();
            });
            // Even after two watch passes over an unreadable schedule, the control pass sends
            // neither a start nor a stop.
            program->recordControlPass();
            EXPECT_TRUE(takeActions().empty());
            // A link loop cannot even be examined: the schedule counts as missing, which changes nothing
            // either.
            if (way != testsupport::Unreadable::LinkLoop) {
                const std::string line = "ERROR " + folder_.file("conf/zelkarchive.xml") + " " +
                                         testsupport::unreadableReason(way) +
                                         ": the schedule is left as it was until it can be read";
                const std::string text = log.text();
                ASSERT_NE(text.find(line), std::string::npos) << text;
                // A second search, starting just after the first match, must find nothing: the
                // error is logged once even across two passes.
                EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "said once: " << text;
            }
        }
        // Readable again, and unchanged: the recording goes on.
        schedule(taskXml("t1", "3", "10:00:00", "10:30:00", "1"));
        // Readable again with the same content, the schedule is merged without touching the
        // recording.
        passAt(*program, 10, 1, 1);
        EXPECT_TRUE(takeActions().empty());
    }
    // A real change after the loop still stops t1, which shows the schedule is still being merged.
    schedule(taskXml("t2", "4", "12:00:00", "13:00:00", "1"));
    passAt(*program, 10, 2, 0);
    EXPECT_EQ(takeActions(), std::vector<std::string>{kStop3});
}

// Started tasks that cannot be read when the program starts are not taken for none: the first merge
// waits for them, so the running recording is neither started twice nor left running.
TEST_F(ScheduleControl, StartedTasksThatCannotBeReadHoldTheFirstMergeUntilTheyCanBe) {
    schedule(taskXml("t1", "3", "10:00:00", "10:02:00", "1"));
    auto first = makeProgram();
    passAt(*first, 10, 0, 0);
    first.reset();
    takeActions();
    // The started-task content left by the first program is kept so that each iteration can
    // restore it.
    const std::string started = startedTasks();
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        SCOPED_TRACE(testsupport::unreadableName(way));
        // Declared outside the block so the program outlives the UnreadableFile that restores the
        // file.
        std::unique_ptr<ArchiveProgram> second;
        {
            testsupport::UnreadableFile file(way, folder_.file("conf/zelkarchiveTask.xml"), started);
            // The program is constructed while its started-task file cannot be read.
            file.whileUnreadable([&] { second = makeProgram(); });
            clock_.set(archivetest::kYear, archivetest::kMonth, archivetest::kMonday, 10, 1, 0);
            file.whileUnreadable([&] { second->scheduleWatchPass(); });
            second->recordControlPass();
            EXPECT_TRUE(takeActions().empty()) << "nothing merged, nothing started";
            // An empty changes() means the unreadable file was never written over.
            EXPECT_EQ(file.changes(), "");
        }
        testsupport::writeWholeFile(folder_.file("conf/zelkarchiveTask.xml"), started);
        // Once the file is readable, the delayed first merge reattaches t1, so nothing is started.
        passAt(*second, 10, 1, 1);
        EXPECT_TRUE(takeActions().empty()) << "no second recording";
        passAt(*second, 10, 2, 0);
        EXPECT_EQ(takeActions(), std::vector<std::string>{kStop3});
        // The stop emptied the started-task file; it is restored and the actions are cleared so
        // the next way starts from the same state.
        testsupport::writeWholeFile(folder_.file("conf/zelkarchiveTask.xml"), started);
        takeActions();
    }
}

TEST(RecordTaskStore, RemoveTakesTheFirstItemOfTheChannelAndADamagedFileIsKeptAside) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("zelkarchiveTask.xml");
    // Two items share channel "3"; remove takes only the first one, "a".
    testsupport::writeWholeFile(path, "<root><item liveId=\"3\" id=\"a\" /><item liveId=\"3\" id=\"b\" /></root>");
    RecordTaskStore store(path);
    ASSERT_EQ(store.getTasks().size(), 2u);
    store.remove("3");
    ASSERT_EQ(store.getTasks().size(), 1u);
    EXPECT_EQ(store.getTasks()[0].id, "b");

    // The file is damaged behind the store's back. add keeps the damaged copy as .bak and writes a
    // fresh file that holds only the new task on channel "7".
    testsupport::writeWholeFile(path, "<root><item liveId=\"3\" id=\"a\"");
    RecordTask task;
    task.id = "c";
    store.add("7", task);
    EXPECT_EQ(readWholeFile(path + ".bak"), "<root><item liveId=\"3\" id=\"a\"");
    ASSERT_EQ(store.getTasks().size(), 1u);
    EXPECT_EQ(store.getTasks()[0].liveId, "7");

    // A second damaged file goes beside the first.
    testsupport::writeWholeFile(path, "<root><item liveId=\"4\"");
    store.remove("7");
    EXPECT_EQ(readWholeFile(path + ".bak"), "<root><item liveId=\"3\" id=\"a\"");
    EXPECT_EQ(readWholeFile(path + ".bak.1"), "<root><item liveId=\"4\"");
    EXPECT_TRUE(store.getTasks().empty());
}

TEST(RecordTaskStore, AFileThatCannotBeReadRefusesEveryChangeAndTheTasksStayAsLastRead) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("zelkarchiveTask.xml");
    const std::string stored = "<root><item liveId=\"3\" id=\"a\" /><item liveId=\"4\" id=\"b\" /></root>";
    testsupport::writeWholeFile(path, stored);
    RecordTaskStore store(path);
    RecordTask task;
    task.id = "c";
    {
        // The sanitizers' type check opens a pipe the first time it meets a class.
        RecordTaskStore other(folder.file("other.xml"));
        other.add("7", task);
        other.remove("7");
    }
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        SCOPED_TRACE(testsupport::unreadableName(way));
        testsupport::UnreadableFile file(way, path, stored);
        testsupport::LogCapture log;
        // Starting at true makes the later check prove that reload really returned false.
        bool reloaded = true;
        file.whileUnreadable([&] {
            store.add("7", task);
            store.remove("3");
            reloaded = store.reload();
        });
        EXPECT_FALSE(reloaded);
        EXPECT_EQ(file.changes(), "");
        EXPECT_TRUE(log.contains("ERROR started tasks: " + path + " " + testsupport::unreadableReason(way) +
                                 ": the change is refused and the file is not written"))
            << log.text();
        // The tasks read before the loop (a, b) stay exactly as they were: the refused add, remove
        // and reload changed nothing.
        ASSERT_EQ(store.getTasks().size(), 2u);
        EXPECT_EQ(store.getTasks()[1].id, "b");
    }
}

}  // namespace
