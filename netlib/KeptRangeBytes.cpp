#include "netlib/KeptRangeBytes.h"

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "netlib/DiskRangeRead.h"
#include "platform/Clock.h"

KeptRangeBytes::KeptRangeBytes(MemoryBudget& budget, const std::string& address)
    : m_holder(budget, address, [this](const MemoryBudget::Eviction&) -> std::function<void()> {
          // Chosen under the budget's lock, the holder, and so the object, is still there; but its last
          // owner may be letting it go (its holder waits for the lock to give its charge back), and then
          // there is nothing to let go of.
          std::shared_ptr<KeptRangeBytes> self = weak_from_this().lock();
          if (!self) return nullptr;
          return [self] { self->letGo(); };
      }) {}

std::shared_ptr<KeptRangeBytes> KeptRangeBytes::keep(MemoryBudget& budget, const std::string& address,
                                                     std::unique_ptr<char[]>& buffer, size_t from, size_t to,
                                                     int64_t takenAtMs) {
    std::shared_ptr<KeptRangeBytes> kept(new KeptRangeBytes(budget, address));
    kept->m_holder.setStalledSince(takenAtMs);
    if (!kept->m_holder.hold(kRangeReadBytes)) return nullptr;
    std::lock_guard<std::mutex> lock(kept->m_mutex);
    // Another reader may have taken the room between the charge and here: then nothing is kept.
    if (kept->m_holder.evicted()) return nullptr;
    kept->m_buffer = std::move(buffer);
    kept->m_next = from;
    kept->m_end = to;
    return kept;
}

ssize_t KeptRangeBytes::send(int socket, int64_t wanted, int64_t& offered) {
    std::lock_guard<std::mutex> lock(m_mutex);
    offered = m_buffer ? std::min<int64_t>(wanted, static_cast<int64_t>(m_end - m_next)) : 0;
    if (offered <= 0) return 0;
    const ssize_t sent = ::send(socket, m_buffer.get() + m_next, static_cast<size_t>(offered), MSG_NOSIGNAL);
    if (sent > 0) {
        m_next += static_cast<size_t>(sent);
        m_holder.setStalledSince(platform::nowMs());
    }
    return sent;
}

bool KeptRangeBytes::finished() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_buffer || m_next == m_end;
}

void KeptRangeBytes::letGo() {
    std::unique_ptr<char[]> buffer;  // freed outside the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    buffer = std::move(m_buffer);
}
