#pragma once

#include "common/PacedTaskPool.h"

// The threads of the live streams' periodic work: each stream's engine pass (starting and dropping its
// outputs), its recording monitor (the recording decision, interval and size splits, the append
// time-out) and, for a delayed channel, the buffer-file writer and paced sender. A stream runs these
// as steps of tasks on this pool instead of threads of its own, so that a thousand channels cost the
// pool's threads and no more.
//
// A pool of its own, not the on-demand players': a step may open or close a recording or write a
// buffer file on a slow disk, which must not hold up the players' reads, and the reverse.
PacedTaskPool& streamTaskPool();
