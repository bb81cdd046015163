#pragma once

// The allocator behind all IoBuffer storage: the general heap, or the process's NetPagePool once
// start-up has created it with initNetPagePool. A request the pool cannot hold is served by the heap,
// and netFree tells pool blocks from heap blocks by their address, so a block may be freed whichever
// way it was obtained, also across the creation of the pool. Safe from any thread.

// Null for a size of 0 or less; throws std::bad_alloc when the heap has no memory left.
void* netAlloc(int size);
void netFree(void* block);

// Creates the process's pool of pageCount pages of pageSize bytes; a second call does nothing.
// Called by start-up before any network service starts.
void initNetPagePool(int pageCount, int pageSize);

class NetPagePool;
// The process's pool, or null when none was configured.
NetPagePool* netPagePool();
