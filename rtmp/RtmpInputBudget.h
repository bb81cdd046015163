#pragma once

#include <cstdint>
#include <memory>

#include "common/MemoryBudget.h"

class IoSession;

// The RTMP port's budget of what its clients make it hold for their input (rtmp_input_memory_mb): how it
// is shared out, and what a session that gives way in it is closed with.

// What the clients of one address group may be charged together in a budget of limitBytes: a quarter
// of it, and never less than three messages of the largest size, so that one encoder behind a NAT is
// not refused on a small budget.
int64_t rtmpInputShare(int64_t limitBytes);

// The session's holder in the budget (RtmpContext::budgetHolder). Chosen to give way, the session is
// closed from the thread that chose it, with an error line naming the client, the budget or share that
// was full, what it held and how long it had gone without completing a message. The session must end
// (RtmpProtocolDecoder::endSession) only after the holder is gone.
std::unique_ptr<MemoryBudget::Holder> makeRtmpInputHolder(MemoryBudget& budget, IoSession* session);
