// The request entry's resolution of on-demand files, with the media senders replaced by a recorder:
// VOD applications, outputs named by "channel", split folders, single sign-on and the cluster, and the
// static web lookup that takes whatever resolves to nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/core/RootFolder.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "http/HttpDeliveryLine.h"
#include "vod/VodInfo.h"
#include "vod/VodServices.h"

namespace {

class HttpResolutionTest : public testing::Test {
protected:
    void SetUp() override {
        previousRoot_ = rootFolder();
        setRootFolder(port.root());
        const std::string root = port.root();
        port.writeFile("conf/vodinfo.xml",
                       "<vods><vod id=\"1\" appname=\"vod\" datapath=\"" + root + "media\">"
                       "<output name=\"hd\" width=\"1280\" height=\"720\" /></vod>"
                       "<vod id=\"2\" appname=\"secure\" datapath=\"" + root + "secure\" sso=\"true\" /></vods>");
        VodInfo::load();
        vod_.install();
        for (const char* name : {"media/movie.mp4", "media/movie.FLV", "media/sub/dir/clip.flv", "media/film.avi",
                                 "media/film.avi.vsplit/film.avi.finish", "media/show.avi",
                                 "media/gone.avi.vsplit/gone.avi.finish", "media/half.avi.vsplit/0.flv",
                                 "media/tv.mkv.vsplit/hd/tv.mkv.finish", "media/show.avi.vsplit/hd/show.avi.finish",
                                 "secure/a.mp4", "web/nosuchapp/x.flv"}) {
            port.writeFile(name, "media");
        }
        port.writeFile("media/notes.txt", "plain notes");
        port.writeFile("web/index.html", "index");
    }
    void TearDown() override {
        setVodCatalog(nullptr);
        setRootFolder(previousRoot_);
    }

    // Asks for each target on one connection; the reply's status, or the recorded sender call.
    std::vector<std::string> ask(const std::vector<std::string>& requests) {
        HttpRawClient client(port.port());
        std::vector<std::string> results;
        for (const std::string& request : requests) {
            const size_t before = port.senders.calls().size();
            EXPECT_TRUE(client.send(request));
            HttpRawClient::Reply reply = client.readReply();
            const std::vector<std::string> calls = port.senders.calls();
            results.push_back(calls.size() > before ? calls.back() : reply.statusLine.substr(9) + " " + reply.body);
        }
        return results;
    }

    HttpTestPort port;

private:
    std::string previousRoot_;
    VodServices vod_;
};

TEST_F(HttpResolutionTest, TargetsResolveToTheirSenders) {
    ASSERT_TRUE(port.start());
    const std::string media = port.root() + "media/";
    struct Case {
        std::string request;
        std::string result;
    };
    const std::vector<Case> cases = {
        {getRequest("/"), "200 OK index"},
        {getRequest("/vod/movie.mp4?start=10"), "mp4range " + media + "movie.mp4"},
        {getRequest("/vod/movie.mp4?start=10", "Referer: http://site/player.swf\r\n"), "mp4 10 " + media + "movie.mp4"},
        // The ending is compared ignoring case.
        {getRequest("/vod/movie.FLV"), "flv  " + media + "movie.FLV"},
        {getRequest("/vod/sub/dir/clip.flv?start=99"), "flv 99 " + media + "sub/dir/clip.flv"},
        // An application that does not exist: the web folder, where an FLV file is still media.
        {getRequest("/nosuchapp/x.flv"), "flv  " + port.root() + "web/nosuchapp/x.flv"},
        // An output the application lacks: the web folder, which has no such file.
        {getRequest("/vod/movie.FLV?channel=sd"), "404 Not Found "},
        // With an output the file goes through the split path.
        {getRequest("/vod/movie.FLV?channel=hd"), "split  " + media + "movie.FLV channel=hd output=hd"},
        {getRequest("/vod/film.avi"), "splitmeta  " + media + "film.avi.vsplit"},
        {getRequest("/vod/show.avi"), "split  " + media + "show.avi"},
        // A channel's finish marker lies in its own subfolder: the whole file's marker does not count.
        {getRequest("/vod/film.avi?channel=hd"), "split  " + media + "film.avi channel=hd output=hd"},
        {getRequest("/vod/show.avi?channel=hd"), "splitmeta  " + media + "show.avi.vsplit/hd channel=hd output=hd"},
        // No file, but a finished split folder.
        {getRequest("/vod/gone.avi?start=5"), "splitmeta 5 " + media + "gone.avi.vsplit finished"},
        {getRequest("/vod/tv.mkv?channel=hd"), "splitmeta  " + media + "tv.mkv.vsplit/hd channel=hd output=hd finished"},
        // An unfinished split folder on a stand-alone server; no folder at all: the web folder.
        {getRequest("/vod/half.avi"), "404 Not Found "},
        {getRequest("/vod/none.avi"), "404 Not Found "},
        // Other files of an application are plain files.
        {getRequest("/vod/notes.txt"), "200 OK plain notes"},
        {getRequest("/vod/../media/notes.txt"), "404 Not Found "},
        {getRequest("/vod/%2e%2e/secure/a.mp4"), "404 Not Found "},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases) requests.push_back(c.request);
    const std::vector<std::string> results = ask(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i], cases[i].result) << cases[i].request;
    }
}

// Plain files and HTML5 byte serving of files kept open only queue their replies: they are answered
// without a delivery line. Their first request, which looks the file up on the disk, a missing file,
// paced and cut senders, and a sign-on check, still get one.
TEST_F(HttpResolutionTest, OnlyWhatWaitsGoesToADeliveryLine) {
    ASSERT_TRUE(port.start());
    const std::string media = port.root() + "media/";
    const std::vector<std::string> kept = {getRequest("/vod/notes.txt"), getRequest("/vod/movie.mp4")};
    const std::vector<std::string> results = {"200 OK plain notes", "mp4range " + media + "movie.mp4"};
    uint64_t posted = HttpDeliveryLine::postedTasks();
    EXPECT_EQ(ask(kept), results);
    EXPECT_EQ(HttpDeliveryLine::postedTasks(), posted + kept.size()) << "looked up on the disk first";
    posted = HttpDeliveryLine::postedTasks();
    EXPECT_EQ(ask(kept), results);
    EXPECT_EQ(HttpDeliveryLine::postedTasks(), posted);
    for (const std::string& request :
         {getRequest("/nothing.html"), getRequest("/vod/movie.FLV"), getRequest("/vod/show.avi"),
          getRequest("/secure/a.mp4?token=good"),
          getRequest("/vod/movie.mp4", "Referer: http://site/player.swf\r\n")}) {
        const uint64_t before = HttpDeliveryLine::postedTasks();
        HttpRawClient client(port.port());
        ASSERT_TRUE(client.send(request));
        EXPECT_TRUE(client.readReply().complete) << request;
        EXPECT_EQ(HttpDeliveryLine::postedTasks(), before + 1) << request;
    }
}

TEST_F(HttpResolutionTest, WhatOneRequestResolvedDoesNotSteerTheNext) {
    ASSERT_TRUE(port.start());
    const std::string media = port.root() + "media/";
    EXPECT_EQ(ask({getRequest("/vod/gone.avi"), getRequest("/vod/show.avi"), getRequest("/vod/movie.FLV?channel=hd"),
                   getRequest("/vod/movie.FLV")}),
              (std::vector<std::string>{"splitmeta  " + media + "gone.avi.vsplit finished", "split  " + media + "show.avi",
                                        "split  " + media + "movie.FLV channel=hd output=hd",
                                        "flv  " + media + "movie.FLV"}));
}

TEST_F(HttpResolutionTest, SingleSignOnAsksOnlyWithAToken) {
    ASSERT_TRUE(port.start());
    EXPECT_EQ(ask({getRequest("/secure/a.mp4"), getRequest("/secure/a.mp4?token=bad"),
                   getRequest("/secure/a.mp4?token=good")}),
              (std::vector<std::string>{"401 Unauthorized ", "401 Unauthorized ",
                                        "mp4range " + port.root() + "secure/a.mp4"}));
    EXPECT_EQ(port.remote.asked(), (std::vector<std::string>{"sso bad", "sso good"}));
}

// Slow answers of the sign-on service and the cluster wait on the blocking pool: while more of them
// wait than the pacing pool has threads, another connection's delivery still goes on.
TEST_F(HttpResolutionTest, SlowSignOnAndClusterAnswersHoldUpNoOtherConnection) {
    port.context.runType = 1;
    port.remote.clusterHasFile = true;
    port.remote.holdAnswers();
    ASSERT_TRUE(port.start());
    std::vector<std::unique_ptr<HttpRawClient>> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(std::make_unique<HttpRawClient>(port.port()));
        ASSERT_TRUE(waiting.back()->send(getRequest(i % 2 == 0 ? "/secure/a.mp4?token=good" : "/vod/far.avi")));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return port.remote.waiting() == 6; }));
    EXPECT_EQ(ask({getRequest("/vod/movie.FLV")}), (std::vector<std::string>{"flv  " + port.root() + "media/movie.FLV"}));
    EXPECT_EQ(port.remote.waiting(), 6) << "answered while every slow answer still waits";
    port.remote.releaseAnswers();
    for (auto& client : waiting) EXPECT_TRUE(client->readReply().complete);
    EXPECT_EQ(port.remote.asked().size(), 6u);
}

TEST_F(HttpResolutionTest, ClusterNodesAreAskedForSplitFilesThisNodeLacks) {
    testsupport::LogCapture log;
    port.context.runType = 1;
    ASSERT_TRUE(port.start());
    EXPECT_EQ(ask({getRequest("/vod/half.avi?token=secret"), getRequest("/vod/none.avi?channel=hd")}),
              (std::vector<std::string>{"404 Not Found ", "404 Not Found "}));
    EXPECT_TRUE(log.contains("file doesn't exist /vod/half.avi in other nodes"));
    EXPECT_TRUE(log.contains("file doesn't exist in other nodes/vod/none.avi"));
    EXPECT_FALSE(log.contains("secret")) << "the query, tokens included, stays out of the log";
    port.remote.clusterHasFile = true;
    EXPECT_EQ(ask({getRequest("/vod/half.avi?start=30")}),
              (std::vector<std::string>{"cluster 30 /vod/half.avi node=10.1.1.2"}));
    EXPECT_EQ(port.remote.asked(),
              (std::vector<std::string>{"cluster /vod/half.avi?token=secret^", "cluster /vod/none.avi?channel=hd^hd",
                                        "cluster /vod/half.avi?start=30^"}));
}

}  // namespace
