// The programs' leak check at their end, as the tests' program fixtures see it: a leak planted in a
// program (the test switch ZELK_TEST_PLANT_LEAK) fails the test that ran it, with LeakSanitizer's report,
// and the same end without it passes.
#include "common/LeakCheck.h"
#include "tests/support/ProgramUnderTest.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// The environment of a program the test runs: its leak check on whatever the test's own sanitizer
// options say, and the planted leak when asked for.
std::vector<std::string> environmentOf(bool plantLeak) {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> environment{std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                                         ":detect_leaks=1"};
    if (plantLeak) environment.push_back("ZELK_TEST_PLANT_LEAK=1");
    return environment;
}

// zelkhub, started and stopped by its fixture.
int runZelkhub(bool plantLeak) {
    RtmpTestServer::Options options;
    options.environment = environmentOf(plantLeak);
    RtmpTestServer server(options);
    if (!server.started()) return -2;
    return server.stop();
}

// A companion program alone in a program folder without conf/startup.xml, where it ends at once.
int runCompanion(const std::string& program, const std::string& buildPath, bool plantLeak) {
    testsupport::TempFolder folder;
    std::filesystem::copy_file(std::string(std::getenv("ZELK_BUILD_DIR")) + buildPath, folder.file(program));
    ::mkdir(folder.file("conf").c_str(), 0755);
    std::filesystem::copy_file(testsupport::sourceTree() + "conf/log4j-" + program + ".properties",
                               folder.file("conf/log4j-" + program + ".properties"));
    testsupport::ProgramUnderTest run({folder.file(program), "zlk"}, folder.file("output.txt"),
                                      folder.file("errors.txt"), environmentOf(plantLeak));
    return run.wait(testsupport::ProgramUnderTest::kStopMs);
}

struct Caught {
    int status = -1;
    std::vector<std::string> failures;
};

// Runs a program through its fixture with the failures the fixture reports caught, instead of failing
// this test.
Caught caught(const std::function<int()>& run) {
    testing::TestPartResultArray results;
    Caught caught;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        caught.status = run();
    }
    for (int i = 0; i < results.size(); ++i) caught.failures.push_back(results.GetTestPartResult(i).message());
    return caught;
}

struct Program {
    const char* name;
    std::function<int(bool plantLeak)> run;
};

const Program kPrograms[] = {
    {"zelkhub", runZelkhub},
    {"zelkrelay", [](bool plantLeak) { return runCompanion("zelkrelay", "/relay/zelkrelay", plantLeak); }},
    {"zelkarchive", [](bool plantLeak) { return runCompanion("zelkarchive", "/archive/zelkarchive", plantLeak); }},
};

TEST(ProgramLeakCheck, APlantedLeakFailsTheTestThatEndsTheProgramAndTheSameEndWithoutItPasses) {
    if (!ZELK_LEAK_CHECKS) GTEST_SKIP() << "this build has no leak checks";
    for (const Program& program : kPrograms) {
        const Caught planted = caught([&] { return program.run(true); });
        EXPECT_EQ(planted.status, kLeakFoundStatus) << program.name;
        ASSERT_EQ(planted.failures.size(), 1u) << program.name;
        const std::string& failure = planted.failures[0];
        EXPECT_NE(failure.find(" ended with status 23: its leak check found leaked memory"), std::string::npos)
            << program.name << "\n" << failure;
        EXPECT_NE(failure.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos)
            << program.name << "\n" << failure;
        EXPECT_NE(failure.find("Direct leak of 64 byte(s) in 1 object(s)"), std::string::npos)
            << program.name << "\n" << failure;

        const Caught clean = caught([&] { return program.run(false); });
        EXPECT_EQ(clean.status, 0) << program.name;
        EXPECT_TRUE(clean.failures.empty()) << program.name << "\n" << (clean.failures.empty() ? "" : clean.failures[0]);
    }
}

}  // namespace
