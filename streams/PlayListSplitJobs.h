#pragma once

#include <string>

// How a play-list channel has its file items cut into pieces: the job "splitPlayItemLive" goes to the
// transfer program, which answers when the pieces are cut (the caller waits; the reply is not read).
// The administration fills this at start-up (AdminHandler::sendSplitPlayItemLive); until then a job is
// dropped with one warning. Call it with no lock held and never on an event loop.
class IPlayListSplitJobs {
public:
    virtual ~IPlayListSplitJobs() = default;
    // `body` is the split job's JSON text.
    virtual void sendSplitPlayItemLive(const std::string& body) = 0;
};

// Installs the sender (not owned; it lives to process exit). Null puts back the one that drops jobs.
void installPlayListSplitJobs(IPlayListSplitJobs* jobs);
// The installed sender. Safe from any thread.
IPlayListSplitJobs& playListSplitJobs();
