/*
 * Keeps one process-wide AdminServices set and resolves its members for the commands. Each
 * accessor returns the installed object or, when that member is null, the process-wide singleton,
 * a settings record read from the root folder's conf files, or a traffic count of 0.
 * installAdminServices copies the whole set over the old one, so any member left null falls back
 * again.
 */
#include "admin/AdminServices.h"

#include "admin/AdminEScanEncoder.h"
#include "server/config/ServerStartupInfo.h"
#include "server/config/TransferPlanManager.h"
#include "server/core/RootFolder.h"
#include "server/remote/RegisterManager.h"

namespace {

AdminServices& installed() {
    static AdminServices services;
    return services;
}

}  // namespace

void installAdminServices(const AdminServices& services) { installed() = services; }

const AdminServices& adminServices() { return installed(); }

RegisterManager& adminRegistry() {
    RegisterManager* registry = installed().registry;
    return registry != nullptr ? *registry : RegisterManager::getInstance();
}

ServerStartupInfo& adminSettings() {
    ServerStartupInfo* settings = installed().settings;
    // An installed record wins. The fallback is built on the first call that finds none and is
    // never freed, so the reference it returns stays valid.
    if (settings != nullptr) return *settings;
    // Read once from the files, as start-up would have.
    static ServerStartupInfo* fromFiles = new ServerStartupInfo(
        rootFolder() + "conf/startup.xml", rootFolder() + "conf/security.xml", rootFolder() + "conf/advertisement.xml");
    return *fromFiles;
}

TransferPlanManager& adminPlans() {
    TransferPlanManager* plans = installed().plans;
    return plans != nullptr ? *plans : TransferPlanManager::getInstance();
}

AdminEScanEncoder& adminEncoders() {
    AdminEScanEncoder* encoders = installed().encoders;
    return encoders != nullptr ? *encoders : AdminEScanEncoder::getInstance();
}

uint64_t adminBytesSent(const char* service) {
    const IServiceTraffic* traffic = installed().traffic;
    return traffic != nullptr ? traffic->bytesSent(service) : 0;
}
