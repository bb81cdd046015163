#pragma once

#include "admin/AdminHandler.h"
#include "streams/PlayListSplitJobs.h"

// The play-list channels' split jobs through the administration: start-up installs one
// (installPlayListSplitJobs) before the play-list channels start.
class AdminSplitJobs : public IPlayListSplitJobs {
public:
    void sendSplitPlayItemLive(const std::string& body) override { AdminHandler().sendSplitPlayItemLive(body); }
};
