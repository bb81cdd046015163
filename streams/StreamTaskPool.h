#pragma once

#include "common/PacedTaskPool.h"

// The threads of the live streams' periodic work: each stream's engine pass (starting and dropping its
// outputs), its recording monitor (the recording decision, interval and size splits, the append
// time-out), for a delayed channel the spill of its buffer files and their paced sender, the MPEG-TS
// engines' muxing and HLS segmenting, and the steps that read from and send to peers (pulls, transcoded
// outputs, re-publishing). A stream runs these as steps of tasks on this pool instead of threads of its
// own, so that a thousand channels cost the pool's threads and no more. What waits on a disk goes to
// the disk writers (DiskWriterPool), what waits on a peer's connect to streamPeerJobs().
//
// A pool of its own, not the on-demand players': a step may open or close a recording, which must not
// hold up the players' reads, and the reverse. Kept for the process, as the shared pools are (see
// PacedTaskPool::shared).
PacedTaskPool& streamTaskPool();
