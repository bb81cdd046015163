#pragma once

#include "admin/AdminServices.h"
#include "zelkhub/ServiceStartup.h"

#include <vector>

// The administration's traffic counters over start-up's service slots, by the slots' names ("admin",
// "rtmp", "rtsp", "http"). A service not built, or not opened yet, counts 0.
class ServiceTraffic : public IServiceTraffic {
public:
    // The slots are not owned; start-up makes every slot before the admin port opens and keeps them for
    // the process, so the list never changes while commands read it.
    explicit ServiceTraffic(std::vector<const ServiceSlot*> slots) : m_slots(std::move(slots)) {}
    uint64_t bytesSent(const char* service) const override;

private:
    const std::vector<const ServiceSlot*> m_slots;
};
