#pragma once

#include "common/PacedTaskPool.h"

#include <string>

// The threads of the live streams' periodic work that touches no file: each stream's engine pass
// (starting and dropping its outputs), the queue check of a delayed channel's buffer, the paced sender of
// an always-on stream's still frame, the look for a replacement window, a play list's scheduler, the MPEG-TS
// engines' muxing and HLS segmenting, and the steps that read from and send to peers (pulls, transcoded
// outputs, re-publishing). A stream runs these as steps of tasks on this pool instead of threads of its
// own, so that a thousand channels cost the pool's threads and no more.
//
// The steps that open, read or write files, make folders or edit the record index run as tasks of this
// pool whose steps go to the disk threads (PacedTaskPool::scheduleOnDisk), named by the file or folder they
// touch: the recording monitor and the time-shift pass (the channel's data folder), the recording's stop at
// close, the delayed channel's sender (its buffer folder), the players of files (file-fed channels, play-list
// items, replacement windows: their files). A disk that does not answer then holds up the steps of its own
// files and none of this pool's threads; what waits on a peer's connect goes to streamPeerJobs().
//
// A pool of its own, not the on-demand players': a step of many streams at once must not hold up the
// players, and the reverse. Kept for the process, as the shared pools are (see PacedTaskPool::shared).
PacedTaskPool& streamTaskPool();

// The name a stream's disk step goes by (PacedTaskPool::scheduleOnDisk): the file or folder it touches, or
// "." (the working folder, where an empty path leads) for an empty one, since a task without a name would
// run on the pool's own threads.
std::string diskStepName(const std::string& path);
