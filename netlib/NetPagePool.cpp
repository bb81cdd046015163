/*
 * Carves buffer blocks out of a fixed list of calloc'd pages. Each page keeps two segment vectors
 * under its own mutex: free segments sorted by address, used ones in allocation order. The pool
 * rounds each request up to 16 bytes and asks the pages in list order, so earlier pages fill
 * first. A freed block goes to the page whose range holds it, loses its used entry and merges back
 * into the free list; each lookup is a linear scan.
 */
#include "netlib/NetPagePool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Blocks keep the heap's alignment so that any object can live in them.
constexpr int blockAlignment = 16;

// Rounds up to a multiple of 16: 1 to 16 give 16, 17 gives 32, so every block start stays a
// multiple of 16 bytes from the page base.
int roundedSize(int size) { return (size + blockAlignment - 1) / blockAlignment * blockAlignment; }
}  // namespace

NetPage::NetPage(int size)
    : m_base(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1))), m_size(size) {
    if (m_base == nullptr) {
        throw std::bad_alloc();
    }
    m_free.push_back({m_base, size});
}

NetPage::~NetPage() { std::free(m_base); }

void* NetPage::alloc(int size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        if (it->length < size) {
            continue;
        }
        uint8_t* start = it->start;
        m_used.push_back({start, size});
        // An exact fit drops the segment; otherwise the block is cut from its low end, so a free
        // {base, 4096} serving 32 leaves {base+32, 4064} and the list stays sorted.
        if (it->length == size) {
            m_free.erase(it);
        } else {
            it->start += size;
            it->length -= size;
        }
        return start;
    }
    return nullptr;
}

bool NetPage::free(void* block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto used = std::find_if(m_used.begin(), m_used.end(),
                             [block](const Segment& segment) { return segment.start == block; });
    if (used == m_used.end()) {
        return false;
    }
    Segment returned = *used;
    m_used.erase(used);

    // Insert in address order, then merge with the free neighbours on either side.
    auto next = std::lower_bound(m_free.begin(), m_free.end(), returned.start,
                                 [](const Segment& segment, uint8_t* start) { return segment.start < start; });
    auto inserted = m_free.insert(next, returned);
    auto after = inserted + 1;
    // Merging right first, then left, joins a block that fills a gap: free {0,32} and {64,32} plus
    // a returned {32,32} become {32,64}, then {0,96}.
    if (after != m_free.end() && inserted->start + inserted->length == after->start) {
        inserted->length += after->length;
        m_free.erase(after);
    }
    if (inserted != m_free.begin()) {
        auto before = inserted - 1;
        if (before->start + before->length == inserted->start) {
            before->length += inserted->length;
            m_free.erase(inserted);
        }
    }
    return true;
}

bool NetPage::owns(const void* block) const {
    auto* address = static_cast<const uint8_t*>(block);
    return address >= m_base && address < m_base + m_size;
}

std::vector<NetPage::Segment> NetPage::freeSegments() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_free;
}

int NetPage::usedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_used.size());
}

NetPagePool::NetPagePool(int pageCount, int pageSize) : m_pageSize(pageSize) {
    for (int i = 0; i < pageCount; ++i) {
        m_pages.push_back(std::make_unique<NetPage>(pageSize));
    }
}

void* NetPagePool::alloc(int size) {
    if (size <= 0) {
        return nullptr;
    }
    int needed = roundedSize(size);
    for (auto& page : m_pages) {
        if (void* block = page->alloc(needed)) {
            return block;
        }
    }
    std::printf("new page current size %d\n", pageCount());
    return nullptr;
}

bool NetPagePool::free(void* block) {
    for (auto& page : m_pages) {
        if (page->owns(block)) {
            if (!page->free(block)) {
                std::printf("==========================================================free error\n");
            }
            // True even when the page refused the block, so netFree never hands an address inside
            // a page to std::free.
            return true;
        }
    }
    return false;
}
