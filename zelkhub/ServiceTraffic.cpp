/*
 * Looks a service up by a linear scan of the slots by name.
 */
#include "zelkhub/ServiceTraffic.h"

#include <cstring>

uint64_t ServiceTraffic::bytesSent(const char* service) const {
    for (const ServiceSlot* slot : m_slots) {
        // The first slot with a matching name answers. A null service counts 0.
        if (std::strcmp(slot->name, service) == 0) return slot->service ? slot->service->bytesSent() : 0;
    }
    return 0;
}
