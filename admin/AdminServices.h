#pragma once

#include <cstdint>

class AdminEScanEncoder;
class RegisterManager;
class ServerStartupInfo;
class TransferPlanManager;

// The traffic counters of the service ports, as "GetNetworkTraffic" reports them.
class IServiceTraffic {
public:
    virtual ~IServiceTraffic() = default;
    // Bytes sent on the connections of the service ("admin", "rtmp", "rtsp", "http") since it opened;
    // 0 for a service whose port is not open (yet). Safe from any thread.
    virtual uint64_t bytesSent(const char* service) const = 0;
};

// What the administration commands use of the running server. Start-up installs it before the admin
// port opens; tests install their own and put the previous set back. A member left null stands for the
// process-wide object (the registry, the plan keeper, the encoder scanner) or for nothing (no traffic:
// every counter 0; no settings: a record read once from the files of the root folder).
struct AdminServices {
    RegisterManager* registry = nullptr;
    // The running settings: the commands read them, and SetAtrmRecord, SetTimeUploadRecord and the
    // cross-domain and access-policy setters change them.
    ServerStartupInfo* settings = nullptr;
    const IServiceTraffic* traffic = nullptr;
    TransferPlanManager* plans = nullptr;
    AdminEScanEncoder* encoders = nullptr;
};

// Not owned; the objects live as long as they are installed. Installing is not synchronised with the
// commands: start-up installs once, before any command runs.
void installAdminServices(const AdminServices& services);
const AdminServices& adminServices();

// The members with the null ones resolved.
RegisterManager& adminRegistry();
ServerStartupInfo& adminSettings();
TransferPlanManager& adminPlans();
AdminEScanEncoder& adminEncoders();
uint64_t adminBytesSent(const char* service);
