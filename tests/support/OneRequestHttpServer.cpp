/*
 * Wraps a LoopbackTcpPeer whose serve function reads one request: the header, then the body as far
 * as Content-Length announces. It stores the request under the mutex, then writes each response
 * piece followed by a 5 ms pause.
 */
#include "tests/support/OneRequestHttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace testsupport {

OneRequestHttpServer::OneRequestHttpServer(std::vector<std::string> pieces, const char* address)
    : peer_(
          [this, pieces](int fd) {
              std::string request = readUntil(fd, "\r\n\r\n");
              const size_t at = request.find("Content-Length: ");
              if (at != std::string::npos) {
                  // Parses the number after "Content-Length: " (16 characters). With 100 announced
                  // and 40 body bytes already read along with the header, 60 more are read.
                  const size_t announced = std::strtoul(request.c_str() + at + 16, nullptr, 10);
                  const size_t bodyStart = request.find("\r\n\r\n") + 4;
                  request += readExactly(fd, announced - (request.size() - bodyStart));
              }
              {
                  std::lock_guard<std::mutex> lock(mutex_);
                  request_ = request;
              }
              const int on = 1;
              // TCP_NODELAY sends each small piece at once instead of holding it back to merge
              // with the next. Together with the pause, each piece goes out in its own segment.
              setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
              for (const std::string& piece : pieces) {
                  sendText(fd, piece);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          },
          address) {}

std::string OneRequestHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(peer_.port()) + path;
}

std::string OneRequestHttpServer::hostLine() const { return "Host: 127.0.0.1:" + std::to_string(peer_.port()) + "\r\n"; }

std::string OneRequestHttpServer::request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

}  // namespace testsupport
