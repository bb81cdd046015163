/*
 * Serves network buffer memory from the process's page pool when one exists and has room, and from
 * malloc otherwise. The pool pointer is stored once with release ordering and loaded with acquire,
 * so a thread that sees it sees a fully built pool.
 */
#include "netlib/NetMemory.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "netlib/NetPagePool.h"

namespace {
// Written once by start-up, then only read; the pool lives until the process ends.
std::atomic<NetPagePool*> processPool{nullptr};
std::mutex creationMutex;

void* heapAlloc(int size) {
    void* block = std::malloc(static_cast<size_t>(size));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
}  // namespace

void* netAlloc(int size) {
    if (size <= 0) {
        return nullptr;
    }
    if (NetPagePool* pool = processPool.load(std::memory_order_acquire)) {
        if (void* block = pool->alloc(size)) {
            return block;
        }
    }
    return heapAlloc(size);
}

void netFree(void* block) {
    if (block == nullptr) {
        return;
    }
    NetPagePool* pool = processPool.load(std::memory_order_acquire);
    if (pool != nullptr && pool->free(block)) {
        return;
    }
    std::free(block);
}

void initNetPagePool(int pageCount, int pageSize) {
    std::lock_guard<std::mutex> lock(creationMutex);
    // Checked under the mutex so that two first calls create one pool; nothing here deletes it.
    if (processPool.load() == nullptr) {
        processPool.store(new NetPagePool(pageCount, pageSize), std::memory_order_release);
    }
}

NetPagePool* netPagePool() { return processPool.load(std::memory_order_acquire); }
