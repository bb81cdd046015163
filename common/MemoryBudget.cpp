/*
 * Shares memory among holders under two limits: m_limit for all, and m_share for each group.
 * Groups are formed by addressGroup of the holder's address. A holder is charged only for what it
 * holds beyond m_free. An unchanged charge takes no lock; a change between two positive charges is
 * done with atomics in charge(); anything else goes through chargeLocked under m_mutex. That path
 * evicts holders from m_listed, picked by chooseToGiveWay, until the reservation fits or the
 * asking holder is picked itself. The closers returned by the evict callbacks run after the mutex
 * is released.
 */
#include "common/MemoryBudget.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/AddressGroup.h"
#include "platform/Clock.h"

MemoryBudget::Holder::Holder(MemoryBudget& budget, std::string address, Evict evict)
    : m_budget(budget), m_address(std::move(address)), m_evict(std::move(evict)) {}

// A holder gives its charge back and leaves its group when destroyed.
MemoryBudget::Holder::~Holder() { m_budget.release(*this); }

bool MemoryBudget::Holder::hold(int64_t bytes) {
    // Example: m_free 64 KiB and 100 KiB held give 36 KiB wanted; 10 KiB held gives 0.
    const int64_t wanted = std::max<int64_t>(0, bytes - m_budget.m_free);
    if (wanted == m_charged) {  // most changes: within the free bytes, or a holder chosen already
        m_held.store(bytes, std::memory_order_relaxed);
        return true;
    }
    return m_budget.charge(*this, wanted, bytes);
}

int64_t MemoryBudget::Holder::charged() const {
    const int64_t charge = m_charge.load(std::memory_order_acquire);
    return charge == kEvicted ? 0 : charge;
}

MemoryBudget::MemoryBudget(int64_t limitBytes, int64_t shareBytes, int64_t freeBytes)
    : m_limit(limitBytes), m_share(shareBytes), m_free(freeBytes) {}

bool MemoryBudget::charge(Holder& holder, int64_t wanted, int64_t held) {
    const int64_t before = holder.m_charged;
    // Charged before and after: the holder stays listed, and no lock is needed.
    if (before > 0 && wanted > 0) {
        const int64_t more = wanted - before;
        // A shrink needs no reservation; growth reserves the difference against both limits first.
        if (more < 0 || reserve(*holder.m_group, more)) {
            int64_t expected = before;
            // The compare-exchange decides between this change and a concurrent eviction:
            // whichever swaps m_charge first wins.
            if (holder.m_charge.compare_exchange_strong(expected, wanted, std::memory_order_acq_rel)) {
                // Bytes are given back only once the exchange has won; an eviction that won has
                // returned the whole old charge.
                if (more < 0) giveBack(*holder.m_group, -more);
                holder.m_charged = wanted;
                holder.m_held.store(held, std::memory_order_relaxed);
                return true;
            }
            // Chosen meanwhile: what it was charged has been written off already.
            if (more > 0) giveBack(*holder.m_group, more);
            // A lost race counts as done for a shrink, since the evicted holder is charged
            // nothing, and as refused for growth.
            return more < 0;
        }
    }
    // Reached when coming from or going to zero, or when the reservation failed; those cases
    // change m_listed or may evict, so they need the lock.
    return chargeLocked(holder, wanted, held);
}

bool MemoryBudget::chargeLocked(Holder& holder, int64_t wanted, int64_t held) {
    std::vector<std::function<void()>> closers;
    bool charged = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An evicted holder is never charged again; only a request below its old charge reports
        // success.
        if (holder.evicted()) return wanted < holder.m_charged;
        // The group is joined at the first charge, under the lock, since m_groups is shared.
        if (holder.m_group == nullptr) holder.m_group = &joinGroup(holder.m_address);
        Group& group = *holder.m_group;
        const int64_t more = wanted - holder.m_charged;
        while (!charged) {
            if (more <= 0 || reserve(group, more)) {
                if (more < 0) giveBack(group, -more);
                holder.m_charge.store(wanted, std::memory_order_release);
                holder.m_charged = wanted;
                holder.m_held.store(held, std::memory_order_relaxed);
                if (wanted > 0) {
                    list(holder);
                } else {
                    unlist(holder);
                }
                charged = true;
                break;
            }
            // A full share means room must come from this group; otherwise the total limit is the
            // problem and any listed holder may give way.
            const bool shareFull = group.used.load(std::memory_order_relaxed) + more > m_share;
            Holder& chosen = chooseToGiveWay(holder, shareFull ? &group : nullptr);
            closers.push_back(evictLocked(chosen, shareFull));
            // The asking holder picked itself ends the loop with charged false: it is evicted
            // rather than charged.
            if (&chosen == &holder) break;
        }
    }
    // Closers run once m_mutex is released; one that destroys a holder would otherwise block on
    // release(), which takes the same mutex.
    for (const std::function<void()>& close : closers) {
        if (close) close();
    }
    return charged;
}

bool MemoryBudget::reserve(Group& group, int64_t bytes) {
    // Both counters are raised before the test, so concurrent reservers see each other's bytes; a
    // failed test undoes both.
    const int64_t total = m_used.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    const int64_t ofGroup = group.used.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (total <= m_limit && ofGroup <= m_share) return true;
    giveBack(group, bytes);
    return false;
}

void MemoryBudget::giveBack(Group& group, int64_t bytes) {
    m_used.fetch_sub(bytes, std::memory_order_relaxed);
    group.used.fetch_sub(bytes, std::memory_order_relaxed);
}

MemoryBudget::Group& MemoryBudget::joinGroup(const std::string& address) {
    std::string name = addressGroup(address);
    std::unique_ptr<Group>& group = m_groups[name];
    if (!group) {
        group = std::make_unique<Group>();
        group->name = std::move(name);
    }
    // Counts the group's holders, so release() erases the group with its last one.
    ++group->holders;
    return *group;
}

MemoryBudget::Holder& MemoryBudget::chooseToGiveWay(Holder& asking, const Group* within) const {
    // A holder with nothing unfinished counts as stalled since now: after every one that has.
    auto stalledSince = [](const Holder& holder) {
        const int64_t since = holder.m_stalledSince.load(std::memory_order_relaxed);
        // m_stalledSince 0 means not stalled; such a holder sorts after every stalled one.
        return since > 0 ? since : std::numeric_limits<int64_t>::max();
    };
    auto comesFirst = [&stalledSince](const Holder& a, const Holder& b) {
        const int64_t sinceA = stalledSince(a);
        const int64_t sinceB = stalledSince(b);
        // The earliest stall goes first, and ties go to the larger holding. Example: stalled since
        // 1000 beats stalled since 2000; two unstalled holders compare by m_held.
        if (sinceA != sinceB) return sinceA < sinceB;
        return a.m_held.load(std::memory_order_relaxed) > b.m_held.load(std::memory_order_relaxed);
    };
    // Starting from the asking holder makes it the choice when no listed holder comes before it.
    Holder* chosen = &asking;
    for (Holder* listed : m_listed) {
        if (within != nullptr && listed->m_group != within) continue;
        if (comesFirst(*listed, *chosen)) chosen = listed;
    }
    return *chosen;
}

std::function<void()> MemoryBudget::evictLocked(Holder& chosen, bool shareFull) {
    // The exchange makes a concurrent lock-free charge() fail its compare-exchange.
    const int64_t charge = chosen.m_charge.exchange(Holder::kEvicted, std::memory_order_acq_rel);
    if (charge > 0) giveBack(*chosen.m_group, charge);
    unlist(chosen);
    Eviction why;
    why.shareFull = shareFull;
    why.group = chosen.m_group->name;
    why.shareBytes = m_share;
    why.limitBytes = m_limit;
    why.heldBytes = chosen.m_held.load(std::memory_order_relaxed);
    const int64_t since = chosen.m_stalledSince.load(std::memory_order_relaxed);
    // The max clamps to zero when the clock reads earlier than the stall time.
    why.stalledMs = since > 0 ? std::max<int64_t>(0, platform::nowMs() - since) : 0;
    // The callback itself runs under m_mutex; the function it returns runs after the lock is
    // released.
    return chosen.m_evict(why);
}

void MemoryBudget::list(Holder& holder) {
    if (holder.m_listed != Holder::kNotListed) return;
    holder.m_listed = m_listed.size();
    m_listed.push_back(&holder);
}

void MemoryBudget::unlist(Holder& holder) {
    if (holder.m_listed == Holder::kNotListed) return;
    // The last entry takes the freed slot and learns its new index, so removal takes constant time
    // and m_listed keeps no order.
    Holder* last = m_listed.back();
    m_listed[holder.m_listed] = last;
    last->m_listed = holder.m_listed;
    m_listed.pop_back();
    holder.m_listed = Holder::kNotListed;
}

void MemoryBudget::release(Holder& holder) {
    if (holder.m_group == nullptr) return;  // never charged: nothing shared to let go of
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapping in 0 makes a concurrent lock-free charge() fail its compare-exchange.
    const int64_t charge = holder.m_charge.exchange(0, std::memory_order_acq_rel);
    if (charge > 0) giveBack(*holder.m_group, charge);
    unlist(holder);
    if (--holder.m_group->holders == 0) {
        // The name is copied out, since erasing destroys the Group whose name would otherwise
        // serve as the key.
        const std::string name = holder.m_group->name;
        m_groups.erase(name);
    }
}
