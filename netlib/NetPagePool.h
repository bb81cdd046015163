#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A fixed set of large pages allocated once, from which buffer storage is carved first fit from the low
// end of each page; freed blocks merge with their free neighbours so that pages do not fragment.
// The pages never grow in number or size and are returned to the heap only when the pool is destroyed
// (the process's pool lives until exit).
//
// Safe from any thread: each page's segment lists are guarded by the page's own mutex; the page list
// itself never changes after construction.
class NetPage {
public:
    struct Segment {
        uint8_t* start;
        int length;
    };

    explicit NetPage(int size);
    ~NetPage();
    NetPage(const NetPage&) = delete;
    NetPage& operator=(const NetPage&) = delete;

    // The start of the first free segment, in address order, that holds size bytes; null when none does.
    void* alloc(int size);
    // Gives a block handed out by alloc back; false when no handed-out block starts there.
    bool free(void* block);
    bool owns(const void* block) const;

    std::vector<Segment> freeSegments() const;
    int usedCount() const;

private:
    uint8_t* const m_base;
    const int m_size;
    mutable std::mutex m_mutex;
    std::vector<Segment> m_free;  // ascending address order
    std::vector<Segment> m_used;  // in the order of allocation
};

class NetPagePool {
public:
    NetPagePool(int pageCount, int pageSize);

    // Null for a size of 0 or less, and when no page has room (the caller then uses the heap).
    void* alloc(int size);
    // True when the block lies in one of the pages (given back, or reported when it was not handed out);
    // false when it is not pool memory.
    bool free(void* block);

    int pageCount() const { return static_cast<int>(m_pages.size()); }
    const NetPage& page(int index) const { return *m_pages[static_cast<size_t>(index)]; }

private:
    std::vector<std::unique_ptr<NetPage>> m_pages;
    const int m_pageSize;
};
