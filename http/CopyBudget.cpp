/*
 * Hands out charges against the copy budget: charge reserves bytes on the counter it shares with
 * every charge and returns an owner whose destruction gives them back, so the bytes stay charged
 * for as long as any holder of that owner lives.
 */
#include "http/CopyBudget.h"

#include <utility>

CopyBudget& CopyBudget::process() {
    // Never destroyed: charges given out are let go of by replies until the process ends.
    static CopyBudget* const budget = new CopyBudget(int64_t{256} << 20);
    return *budget;
}

CopyBudget::CopyBudget(int64_t limitBytes) : m_limit(limitBytes), m_used(std::make_shared<std::atomic<int64_t>>(0)) {}

std::shared_ptr<void> CopyBudget::charge(int64_t bytes) {
    // A failed compare_exchange_weak reloads `used`, so the fit is tested again on every retry;
    // with limit 256, used 200 and bytes 60, the test fails at once and null is returned with
    // nothing charged.
    for (int64_t used = m_used->load(); used + bytes <= m_limit;) {
        if (m_used->compare_exchange_weak(used, used + bytes)) {
            struct Charge {
                Charge(std::shared_ptr<std::atomic<int64_t>> total, int64_t charged) : used(std::move(total)), bytes(charged) {}
                // The charge shares the counter, so its release still works after the budget
                // itself is gone.
                ~Charge() { used->fetch_sub(bytes); }
                Charge(const Charge&) = delete;
                Charge& operator=(const Charge&) = delete;
                const std::shared_ptr<std::atomic<int64_t>> used;
                const int64_t bytes;
            };
            return std::make_shared<Charge>(m_used, bytes);
        }
    }
    return nullptr;
}
