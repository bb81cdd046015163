/*
 * Checks IniFile loading, lookup, editing and saving on files in a temporary folder. Loading
 * accepts LF and CRLF lines, keeps comment lines and inline comments, and stops with -1 on a
 * repeated section, an unclosed header or an overlong line, keeping what it read so far. Saving
 * writes CRLF lines with the unnamed section first and the rest in name order, and a saved file
 * loads back to the same values.
 */
#include "common/IniFile.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <string>

using testsupport::TempFolder;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

namespace {

// getValue returns 0 when the item exists; any other result becomes "<missing>", and the comment
// is passed back only for found items.
std::string valueOf(const IniFile& ini, const std::string& section, const std::string& key,
                    std::string* comment = nullptr) {
    std::string value = "<missing>", itemComment;
    if (ini.getValue(section, key, value, itemComment) != 0) return "<missing>";
    if (comment != nullptr) *comment = itemComment;
    return value;
}

// Names starting with '.' are skipped, which leaves out "." and "..".
int filesIn(const std::string& folder) {
    int count = 0;
    DIR* directory = opendir(folder.c_str());
    while (dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
    closedir(directory);
    return count;
}

}  // namespace

TEST(IniFile, LoadsSectionsItemsAndCommentsFromLfAndCrlfFiles) {
    TempFolder folder;
    const std::string body =
        "top=1\n"
        "# about Info\n"
        "[Info]\n"
        "; first line\n"
        "# second line\n"
        "duration=5230\n"
        "k=v ; note\n"
        "a = b\n"
        "=x\n"
        "no equals sign\n"
        "\n"
        "[Files] trailing text\n"
        "splitSeconds=60\n";
    for (const std::string& lineEnd : {std::string("\n"), std::string("\r\n")}) {
        std::string text = body;
        // The search restarts after the inserted line end, so the '\n' inside a just-written
        // "\r\n" is not replaced again; with "\n" it moves on by 1, with "\r\n" by 2.
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + lineEnd.size())) {
            text.replace(at, 1, lineEnd);
        }
        writeWholeFile(folder.file("a.ini"), text);
        IniFile ini;
        ASSERT_EQ(ini.load(folder.file("a.ini")), 0);
        std::string comment;
        EXPECT_EQ(valueOf(ini, "", "top"), "1");
        EXPECT_EQ(valueOf(ini, "Info", "duration", &comment), "5230");
        // Comment lines before an item are joined with "\n" and keep their ';' or '#'; "# about
        // Info" goes with the header instead.
        EXPECT_EQ(comment, "; first line\n# second line");
        EXPECT_EQ(valueOf(ini, "Info", "k", &comment), "v");
        // An inline "; note" is split off as the comment and the value ends as "v".
        EXPECT_EQ(comment, "; note");
        EXPECT_EQ(valueOf(ini, "Info", "a "), " b");  // neither side trimmed
        // An empty key is allowed, and "no equals sign" is not fatal, since load still returns 0.
        EXPECT_EQ(valueOf(ini, "Info", ""), "x");
        // Text after the closing ']' does not change the section name.
        EXPECT_EQ(valueOf(ini, "Files", "splitSeconds"), "60");
        EXPECT_EQ(valueOf(ini, "Info", "missing"), "<missing>");
        EXPECT_EQ(valueOf(ini, "Missing", "k"), "<missing>");
    }
}

TEST(IniFile, FatalErrorsStopTheLoad) {
    TempFolder folder;
    const std::string cases[] = {
        "[a]\nk=1\n[a]\nk=2\n",     // repeated section
        "[a]\nk=1\n[broken\n",      // no "]"
        "k=" + std::string(2 << 20, 'v') + "\n",  // a line beyond the cap
    };
    for (const std::string& text : cases) {
        writeWholeFile(folder.file("bad.ini"), text);
        IniFile ini;
        EXPECT_EQ(ini.load(folder.file("bad.ini")), -1);
    }
    IniFile ini;
    writeWholeFile(folder.file("bad.ini"), cases[0]);
    ASSERT_EQ(ini.load(folder.file("bad.ini")), -1);
    // The load failed at the second [a], yet the first one's k=1 stays readable.
    EXPECT_EQ(valueOf(ini, "a", "k"), "1");  // what was read stays
}

// Parse problems are reported on standard error; a quiet object loads the same and reports nothing.
TEST(IniFile, ParseProblemsAreReportedUnlessQuiet) {
    TempFolder folder;
    writeWholeFile(folder.file("bad.ini"), "stray line\n[a]\nk=1\n[a]\n");
    IniFile reporting;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reporting.load(folder.file("bad.ini")), -1);
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("line [stray line] is no key=value"), std::string::npos) << reported;
    EXPECT_NE(reported.find("section [a] appears twice"), std::string::npos) << reported;

    IniFile quiet;
    // keepQuiet silences the reports only; the result is still -1 and the values read stay.
    quiet.keepQuiet();
    testing::internal::CaptureStderr();
    EXPECT_EQ(quiet.load(folder.file("bad.ini")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(valueOf(quiet, "a", "k"), "1");
}

TEST(IniFile, LongLinesAndKeysAfterAnEmptyHeader) {
    TempFolder folder;
    const std::string longValue(5000, 'x');
    writeWholeFile(folder.file("a.ini"), "[s]\nlong=" + longValue + "\n[]\nlost=1\n[t]\nk=2\n");
    IniFile ini;
    ASSERT_EQ(ini.load(folder.file("a.ini")), 0);
    EXPECT_EQ(valueOf(ini, "s", "long"), longValue);
    // Keys after an empty "[]" header are dropped, neither filed under the unnamed section nor
    // under the one before; a later header works again.
    EXPECT_EQ(valueOf(ini, "", "lost"), "<missing>");
    EXPECT_EQ(valueOf(ini, "s", "lost"), "<missing>");
    EXPECT_EQ(valueOf(ini, "t", "k"), "2");
}

TEST(IniFile, SetValueAddsReplacesAndPrefixesComments) {
    IniFile ini;
    // setValue puts '#' before a given comment, and an empty comment on replacement leaves the
    // comment empty.
    EXPECT_EQ(ini.setValue("Info", "duration", "100", "made by x"), 0);
    std::string comment;
    EXPECT_EQ(valueOf(ini, "Info", "duration", &comment), "100");
    EXPECT_EQ(comment, "#made by x");
    EXPECT_EQ(ini.setValue("Info", "duration", "200", ""), 0);
    EXPECT_EQ(valueOf(ini, "Info", "duration", &comment), "200");
    EXPECT_EQ(comment, "");
}

TEST(IniFile, SaveWritesSectionsInNameOrderAndRoundTrips) {
    TempFolder folder;
    writeWholeFile(folder.file("in.ini"),
                   "top=1\n# files\n[Files]\n; piece\n0=a.flv\n0=dup.flv\n[Info]\nk=v ; note\n");
    IniFile ini;
    ASSERT_EQ(ini.load(folder.file("in.ini")), 0);
    ini.setValue("Extra", "x", "y", "added");
    ASSERT_EQ(ini.saveAs(folder.file("out.ini")), 0);
    // The inline comment is saved on its own line above its item, and both values of the repeated
    // key 0 are written.
    const std::string expected =
        "top=1\r\n"                      // the unnamed section first, without a header
        "[Extra]\r\n#added\r\nx=y\r\n"
        "# files\r\n[Files]\r\n; piece\r\n0=a.flv\r\n0=dup.flv\r\n"
        "[Info]\r\n; note\r\nk=v\r\n";
    EXPECT_EQ(readWholeFile(folder.file("out.ini")), expected);
    // Only in.ini and out.ini remain.
    EXPECT_EQ(filesIn(folder.path()), 2);  // no temporary left behind

    IniFile again;
    ASSERT_EQ(again.load(folder.file("out.ini")), 0);
    std::string comment;
    // Of a repeated key, lookup finds the first.
    EXPECT_EQ(valueOf(again, "Files", "0", &comment), "a.flv");  // the first of a repeated key
    EXPECT_EQ(comment, "; piece");
    EXPECT_EQ(valueOf(again, "Info", "k", &comment), "v");
    EXPECT_EQ(comment, "; note");
    // save writes back to the file loaded, so the text must match byte for byte.
    ASSERT_EQ(again.save(), 0);
    EXPECT_EQ(readWholeFile(folder.file("out.ini")), expected);
}

TEST(IniFile, SaveCreatesAFileThatCouldNotBeLoaded) {
    TempFolder folder;
    IniFile ini;
    // A load that fails because the file is missing still lets save create that file.
    EXPECT_EQ(ini.load(folder.file("new.ini")), -1);
    ini.setValue("Info", "duration", "5", "");
    ASSERT_EQ(ini.save(), 0);
    EXPECT_EQ(readWholeFile(folder.file("new.ini")), "[Info]\r\nduration=5\r\n");
    // saveAs does not create missing folders; it returns -1.
    EXPECT_EQ(ini.saveAs(folder.file("missing/dir/x.ini")), -1);
}
