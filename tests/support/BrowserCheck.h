#pragma once

#include <string>

namespace testsupport {

// A real browser plays a stream of the built zelkhub: Debian's Chromium, driven by playwright-core,
// runs a player library from npm (the versions locked in tests/browser/package-lock.json) on a page of
// tests/browser that zelkhub itself serves from its web folder, and keeps a screenshot. The checker and
// its packages are installed with `npm ci` into the build folder's browser-checks/, once per lock file.
class BrowserCheck {
public:
    // Installs the checker; skipReason() says why it cannot run here.
    BrowserCheck();

    // "" when node, npm, Chromium and the npm packages are there; else why the check is skipped.
    const std::string& skipReason() const { return skipReason_; }
    // Puts the page `page` of tests/browser and the player library `library` (a path under
    // node_modules/) into the server's `webFolder`, the library under its file name.
    void servePage(const std::string& webFolder, const std::string& page, const std::string& library) const;
    // Opens `pageUrl` and waits until its video plays: its time advances, its count of decoded video
    // frames goes on growing, and a screenshot shows a picture where the video is; the screenshot is
    // kept as screenshotPath(name). 0: played; 77: this Chromium cannot play H.264 and AAC (`said` tells
    // why); else not played, with what the page saw in `said`. `logPrefix` names the checker's output
    // files.
    int play(const std::string& pageUrl, const std::string& screenshotName, const std::string& logPrefix,
             std::string* said) const;
    std::string screenshotPath(const std::string& name) const;

private:
    std::string folder_;
    std::string skipReason_;
};

}  // namespace testsupport
