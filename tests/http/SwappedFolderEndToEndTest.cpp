// The built zelkhub, asked with curl, while an operator deploys by swapping the symbolic link that names
// a served folder (`ln -sfn new base.tmp && mv -T base.tmp base`): from the first request after the swap
// the new tree is served, its links that lead out of it are refused, and what the old tree held is gone
// from the server's kept files. For the web folder and a VOD application's `datapath`.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::runProgram;
using testsupport::writeWholeFile;

struct Fetched {
    std::string status;
    std::string body;
};

// One GET with curl: its status code and body.
Fetched fetch(const testsupport::TempFolder& scratch, const std::string& url) {
    const std::string bodyFile = scratch.file("body");
    ::unlink(bodyFile.c_str());
    Fetched fetched;
    EXPECT_EQ(runProgram({"curl", "-s", "--max-time", "20", "-o", bodyFile, "-w", "%{http_code}", url}, fetched.status), 0);
    fetched.body = testsupport::readWholeFile(bodyFile);
    return fetched;
}

// Points the link `base` at `target` the way a deployment does: a new link renamed over the old one.
void swapLink(const std::string& base, const std::string& target) {
    const std::string temporary = base + ".tmp";
    ::unlink(temporary.c_str());
    ASSERT_EQ(::symlink(target.c_str(), temporary.c_str()), 0);
    ASSERT_EQ(::rename(temporary.c_str(), base.c_str()), 0);
}

// Two trees beside the link that names the served one: A, served at start, holds page.txt and a
// large file (kept open rather than as bytes); B holds other bytes under the same names and links
// that lead to a file outside both.
void layOutTrees(const std::string& parent, const std::string& name, const std::string& outsideFile) {
    for (const char* tree : {"A", "B"}) {
        const std::string folder = parent + name + tree;
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0755), 0);
        writeWholeFile(folder + "/page.txt", std::string("page of ") + tree);
        writeWholeFile(folder + "/sub/large.bin", std::string(100000, tree[0]));
    }
    const std::string treeB = parent + name + "B";
    ASSERT_EQ(::symlink(outsideFile.c_str(), (treeB + "/leak").c_str()), 0);
    ASSERT_EQ(::symlink(outsideFile.c_str(), (treeB + "/sub/leak2").c_str()), 0);
    // Relative, as `ln -s webA web` makes it.
    ASSERT_EQ(::symlink((name + "A").c_str(), (parent + name).c_str()), 0);
}

TEST(SwappedFolderEndToEndTest, TheFirstRequestAfterASwapGetsTheNewTreeAndNothingOutsideIt) {
    testsupport::TempFolder outside;
    testsupport::TempFolder media;  // holds the VOD application's trees and its link
    testsupport::TempFolder scratch;
    writeWholeFile(outside.file("secret"), "outside the served folders");

    RtmpTestServer::Options options;
    options.vodInfo = "<vods><vod id=\"1\" appname=\"vod\" datapath=\"" + media.file("media") + "\" /></vods>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();

    struct Case {
        const char* name;
        std::string parent;  // the folder that holds the link and its trees
        std::string link;    // the link's name, the served folder
        std::string prefix;  // the request path of the folder's files
    };
    const std::vector<Case> cases = {
        {"web folder", server.folder(), "web", "/"},
        {"VOD datapath", media.path(), "media", "/vod/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layOutTrees(c.parent, c.link, outside.file("secret"));
        const auto get = [&](const std::string& name) { return fetch(scratch, server.httpUrl(c.prefix + name)); };

        // Before: tree A, and twice, so that the files are kept by the server.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(get("page.txt").body, "page of A");
            EXPECT_TRUE(get("sub/large.bin").body == std::string(100000, 'A')) << "the large file of tree A";
            EXPECT_EQ(get("leak").status, "404");
        }

        swapLink(c.parent + c.link, c.link + "B");
        EXPECT_EQ(get("leak").status, "404") << "a link in the new tree leads outside it";
        EXPECT_EQ(get("sub/leak2").status, "404") << "a link in the new tree leads outside it";
        const Fetched page = get("page.txt");
        EXPECT_EQ(page.status, "200");
        EXPECT_EQ(page.body, "page of B") << "the first request after the swap";
        EXPECT_TRUE(get("sub/large.bin").body == std::string(100000, 'B')) << "the large file of tree B";

        // The new tree's files are kept and watched in their turn.
        EXPECT_EQ(get("page.txt").body, "page of B");
        writeWholeFile(scratch.file("next"), "page of B, replaced");
        ASSERT_EQ(::rename(scratch.file("next").c_str(), (c.parent + c.link + "B/page.txt").c_str()), 0);
        EXPECT_EQ(get("page.txt").body, "page of B, replaced");

        // And back: the old tree again, without its former files' kept bytes standing in.
        swapLink(c.parent + c.link, c.link + "A");
        EXPECT_EQ(get("page.txt").body, "page of A");
        EXPECT_EQ(get("leak").status, "404");
    }
}

}  // namespace
