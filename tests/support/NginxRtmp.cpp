/*
 * Writes an nginx configuration into the object's own temporary folder, with a pid file, an error
 * log and an RTMP listener on a free loopback port, and starts nginx from it. stop kills nginx;
 * start runs it again with the same folder and port.
 */
#include "tests/support/NginxRtmp.h"

#include "tests/support/FreePort.h"

#include <csignal>
#include <vector>

namespace testsupport {

NginxRtmp::NginxRtmp(const std::string& application) : port_(freeTcpPort()) {
    // "daemon off" and "master_process off" keep the served process as the one that was spawned,
    // so signals sent through program_ reach the server itself.
    writeWholeFile(folder_.file("nginx.conf"),
                   "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                   "daemon off;\nmaster_process off;\n"
                   "pid " + folder_.file("nginx.pid") + ";\n"
                   "error_log " + folder_.file("error.log") + " info;\n"
                   "events { worker_connections 64; }\n"
                   "rtmp { server { listen 127.0.0.1:" + std::to_string(port_) + "; application live { " +
                       application + " } } }\n");
    start();
}

void NginxRtmp::start() {
    program_ = std::make_unique<SpawnedProgram>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", folder_.path(), "-c", folder_.file("nginx.conf"), "-e",
                                 folder_.file("error.log")},
        folder_.file("nginx.out"), folder_.file("nginx.err"));
}

void NginxRtmp::stop() {
    // Kills, then waits up to 30 s to reap the process before dropping the handle.
    program_->signal(SIGKILL);
    program_->wait(30000);
    program_.reset();
}

}  // namespace testsupport
