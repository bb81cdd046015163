#pragma once

#include "server/config/LiveInfo.h"

#include <string>
#include <vector>

// The process-wide live-channel store: the `live` elements of rootFolder + "conf/liveinfo.xml", read on
// first use and again whenever the administration has rewritten the file. Every user gets copies.
// Safe from any thread; none of these may be called with configMutex held.

// (Re)reads the file. A missing or broken file gives an empty store; a broken one is logged as an error
// (and the writers of LiveInfoWriter.h leave it as it is).
void loadLiveInfos();
// A copy of every channel in file order, reading the file first when it has not been read yet.
std::vector<LiveInfo> getLiveInfos();
// The first channel with that id; false (and `out` untouched) when there is none.
bool findLiveInfoById(int id, LiveInfo* out);
// The channel whose appname/livename is app/name, or whose appname/livename/output is app/name (a
// transcoded output is addressed as livename + "/" + output name); exact and case-sensitive.
bool findLiveInfoByName(const std::string& app, const std::string& name, LiveInfo* out);
