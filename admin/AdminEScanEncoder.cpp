/*
 * Runs the LAN encoder discovery and address change over UDP broadcast. getInstance builds one
 * scanner from startupInfo; the first scanEncoders starts the sender, receiver and monitor threads
 * under a once flag and waits before reading the list. The threads share only the settings, the
 * EncoderList and the stop state, and each sleeps through pause, which waits on the stop condition
 * so the destructor can wake and join them. Received datagrams go through parseAnswer and
 * takeAnswer into the EncoderList; modifyIp checks the configured credentials and broadcasts one
 * datagram built by modifyRequest.
 */
#include "admin/AdminEScanEncoder.h"

#include "admin/AdminBodies.h"
#include "admin/AdminFrame.h"
#include "common/JsonText.h"
#include "common/Log.h"
#include "common/ServerUtil.h"
#include "platform/Clock.h"
#include "server/config/ServerStartupInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kQueryType = 2;
constexpr uint32_t kAnswerType = 3;
constexpr uint32_t kModifyType = 4;
// The 68-byte request minus its 8-byte header of type and length: 68 - 8 = 60.
constexpr uint32_t kModifyPayloadBytes = 60;
// The user field follows the 6-byte MAC at 20 to 25.
constexpr size_t kUserOffset = 26;
constexpr size_t kUserBytes = 20;
// Right after the 20-byte user field: 26 + 20 = 46.
constexpr size_t kPasswordOffset = 46;
constexpr size_t kPasswordBytes = 18;  // of the 19-byte field; the 19th byte stays 0
// recv cuts a longer datagram to this size.
constexpr size_t kReceiveBufferBytes = 4096;
constexpr int kReceiveWakeMs = 200;  // how often a waiting receiver looks whether the scanner stops

// Least significant byte first: 4 at offset 0 gives the bytes 04 00 00 00.
void putLittle32(std::string& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t little32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

std::string dotted(const uint8_t* bytes) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

std::string textUpToZero(const uint8_t* bytes, size_t length) {
    // Stops at the first zero byte or at `length`, so an unterminated field stays bounded.
    const void* zero = std::memchr(bytes, 0, length);
    const size_t size = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : length;
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// inet_addr's value in network byte order, as its four bytes.
void putAddress(std::string& out, size_t at, const std::string& text) {
    // Text that inet_addr cannot read is written as INADDR_NONE, four 0xFF bytes.
    const in_addr_t address = inet_addr(text.c_str());
    std::memcpy(&out[at], &address, 4);
}

// Six hexadecimal numbers, each ended by one separator character (':' or '-'); missing ones are 0.
void putMac(std::string& out, size_t at, const std::string& text) {
    const char* cursor = text.c_str();
    // Example: "aa:bb" writes aa and bb, then the text ends and the other four bytes keep the zero
    // fill; a value above 0xFF keeps its low byte, and whatever character follows a number is
    // skipped as its separator.
    for (int i = 0; i < 6 && *cursor != '\0'; ++i) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(cursor, &end, 16);
        out[at + i] = static_cast<char>(value & 0xFF);
        if (end == cursor || *end == '\0') break;
        cursor = end + 1;
    }
}

bool sixDigits(const std::string& text) {
    // "012345" passes; "12345", "1234567" and "12a456" fail.
    return text.size() == 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

int broadcastSocket(const char* name) {
    // SOCK_CLOEXEC keeps the socket from being inherited by programs the process starts.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf(" %s socket create faild\n", name);
        return -1;
    }
    const int on = 1;
    // Without SO_BROADCAST, sendto to a broadcast address is refused.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        std::printf("%s can't set broadcast", name);
        ::close(fd);
        return -1;
    }
    return fd;
}

void broadcastMessage(int fd, const std::string& bytes, const std::string& address, int port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = inet_addr(address.c_str());
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) < 0) {
        std::printf("AdminEScanEncoder::broadcastMessage send error...\n");
    }
}

int receiverSocket(int port) {
    const int fd = broadcastSocket("createServerBroadcastSocket");
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The 200 ms receive timeout makes recv return regularly, so receiveLoop sees a stop without
    // any datagram arriving.
    timeval wake{0, kReceiveWakeMs * 1000};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof(wake)) != 0) {
        std::printf("createServerBroadcastSocket Can't bind listen port %d\n", port);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

AdminEScanEncoder& AdminEScanEncoder::getInstance() {
    // Never destroyed: its threads run until the process ends.
    static AdminEScanEncoder* instance = [] {
        Settings settings;
        // With no startupInfo the Settings defaults stay, and their empty password refuses every
        // change.
        if (startupInfo != nullptr) {
            settings.broadcastAddress = startupInfo->lanScanBroadcast;
            settings.user = startupInfo->lanScanUser;
            settings.password = startupInfo->lanScanPassword;
        }
        return new AdminEScanEncoder(settings);
    }();
    return *instance;
}

AdminEScanEncoder::AdminEScanEncoder(Settings settings) : m_settings(std::move(settings)) {
    // Only a warning: the scanner is built anyway, and an empty password is not warned about.
    if (!m_settings.password.empty() && !sixDigits(m_settings.password)) {
        logWarn("lan_scan password is not 6 decimal digits: encoder address changes are refused");
    }
}

AdminEScanEncoder::~AdminEScanEncoder() {
    {
        // The flag is set under the mutex before notify, so a thread between its predicate check
        // and its wait cannot miss the wake.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopWake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

std::string AdminEScanEncoder::scanEncoders() {
    // Concurrent first callers block until the threads start and the first wait ends; a stop cuts
    // that wait short.
    std::call_once(m_started, [this] {
        startThreads();
        pause(kFirstScanWaitMs);
    });
    return toJson();
}

void AdminEScanEncoder::startThreads() {
    m_threads.emplace_back([this] { sendLoop(); });
    m_threads.emplace_back([this] { receiveLoop(); });
    m_threads.emplace_back([this] { monitorLoop(); });
}

bool AdminEScanEncoder::pause(int64_t ms) {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    // wait_for with a predicate is true when stopping, so the negation is true when the full time
    // passed.
    return !m_stopWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping(); });
}

void AdminEScanEncoder::sendLoop() {
    logDebug("the scan encoder's send loop starts");
    const int fd = broadcastSocket("createClientBroadcastSocket");
    const std::string query = queryDatagram();
    // The first query goes out at once, before any pause; when the socket failed, the loop still
    // paces until stop but sends nothing.
    do {
        if (fd >= 0) broadcastMessage(fd, query, m_settings.broadcastAddress, m_settings.queryPort);
    } while (pause(1000));
    if (fd >= 0) ::close(fd);
}

void AdminEScanEncoder::receiveLoop() {
    logDebug("the scan encoder's receive loop starts");
    std::vector<uint8_t> buffer(kReceiveBufferBytes);
    int fd = -1;
    while (!stopping()) {
        // The socket is opened lazily, retried every second while it cannot be opened or bound.
        if (fd < 0 && (fd = receiverSocket(m_settings.answerPort)) < 0) {
            pause(1000);
            continue;
        }
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Timeouts and interrupts loop back to check the stop flag.
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (received < 0) {
            // A broken socket takes no more answers: open a new one after a pause.
            ::close(fd);
            fd = -1;
            pause(1000);
            continue;
        }
        EncoderRecord answer;
        if (parseAnswer(buffer.data(), static_cast<size_t>(received), answer)) takeAnswer(std::move(answer));
    }
    if (fd >= 0) ::close(fd);
}

void AdminEScanEncoder::takeAnswer(EncoderRecord answer) {
    // The answers after one that lists an encoder wait a moment: a flood of made-up answers lists at most
    // a few encoders a second.
    if (m_encoders.take(std::move(answer), platform::nowMs())) pause(300);
}

void AdminEScanEncoder::monitorLoop() {
    logDebug("the scan encoder's monitor loop starts");
    do {
        // Each second, encoders silent for too long are dropped.
        m_encoders.dropSilent(platform::nowMs());
    } while (pause(1000));
}

int AdminEScanEncoder::modifyIp(const std::string& ip, const std::string& mask, const std::string& gateway,
                                const std::string& mac, const std::string& user, const std::string& password) {
    // The password format is checked before keysEqual, so with a misconfigured password even a
    // matching one is refused.
    if (user != m_settings.user || !sixDigits(m_settings.password) || !keysEqual(password, m_settings.password)) {
        return -1;
    }
    // One socket per request, closed after its single datagram; it goes to the query port, as the
    // queries do.
    const int fd = broadcastSocket("createClientBroadcastSocket");
    if (fd >= 0) {
        broadcastMessage(fd, modifyRequest(ip, mask, gateway, mac, user, m_settings.password),
                         m_settings.broadcastAddress, m_settings.queryPort);
        ::close(fd);
    }
    // 0 even when the socket could not be created.
    return 0;
}

EncoderRecord AdminEScanEncoder::fromJson(const std::string& body) {
    Json::Value value;
    EncoderRecord record;
    // Unparsable text or a non-object gives a default record.
    if (!parseJsonText(body, value) || !value.isObject()) return record;
    bool ok = readTextMember(value, "mac_addr", record.mac_addr) && readTextMember(value, "ip_addr", record.ip_addr) &&
              readTextMember(value, "ip_mask", record.ip_mask) && readTextMember(value, "ip_gateway", record.ip_gateway) &&
              readTextMember(value, "version", record.version) && readTextMember(value, "username", record.username) &&
              readTextMember(value, "pass", record.pass);
    // Checked only when present: 70000, -1 or "80" empty the whole record, and unlike the text
    // members a null web_port is refused too.
    if (value.isMember("web_port")) {
        const Json::Value& port = value["web_port"];
        ok = ok && port.isIntegral() && port.asLargestInt() >= 0 && port.asLargestInt() <= 65535;
        if (ok) record.web_port = static_cast<uint16_t>(port.asLargestInt());
    }
    return ok ? record : EncoderRecord();
}

std::string AdminEScanEncoder::queryDatagram() {
    // Type 2 in bytes 0 to 3; the zero fill gives payload length 0.
    std::string query(8, '\0');
    putLittle32(query, 0, kQueryType);
    return query;
}

bool AdminEScanEncoder::parseAnswer(const uint8_t* data, size_t size, EncoderRecord& out) {
    // The 68-byte minimum comes first, so every fixed offset read below, up to byte 67, lies
    // inside the datagram.
    if (size < kAnswerMinBytes || little32(data) != kAnswerType) return false;
    // Summed in 64 bits so a length near 2^32 cannot wrap; a 100-byte answer must declare 92.
    if (static_cast<uint64_t>(little32(data + 4)) + 8 != size) return false;
    char mac[18];
    // MAC from bytes 22 to 27, lower case: 17 characters and a NUL fit the 18.
    std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", data[22], data[23], data[24], data[25], data[26],
                  data[27]);
    EncoderRecord record;
    record.mac_addr = mac;
    // IP, mask and gateway from bytes 8 to 19, in that order.
    record.ip_addr = dotted(data + 8);
    record.ip_mask = dotted(data + 12);
    record.ip_gateway = dotted(data + 16);
    // Big-endian, unlike the header: bytes 1F 90 give 8080.
    record.web_port = static_cast<uint16_t>((data[20] << 8) | data[21]);
    // Bytes 28 to 67, up to the first zero.
    record.version = textUpToZero(data + 28, 40);
    // The bytes after 68, up to the first zero; empty for an answer of exactly 68 bytes.
    record.detail = textUpToZero(data + kAnswerMinBytes, size - kAnswerMinBytes);
    out = std::move(record);
    return true;
}

std::string AdminEScanEncoder::modifyRequest(const std::string& ip, const std::string& mask, const std::string& gateway,
                                             const std::string& mac, const std::string& user,
                                             const std::string& password) {
    // Zero-filled, so every byte not written below stays 0.
    std::string request(kModifyRequestBytes, '\0');
    putLittle32(request, 0, kModifyType);
    putLittle32(request, 4, kModifyPayloadBytes);
    putAddress(request, 8, ip);
    putAddress(request, 12, mask);
    putAddress(request, 16, gateway);
    putMac(request, 20, mac);
    // The same count is removed as inserted, so the request stays 68 bytes; a longer user is cut
    // to 20, a shorter one leaves zeros.
    request.replace(kUserOffset, std::min(user.size(), kUserBytes), user, 0, kUserBytes);
    // Base64 of six digits is 8 characters, so the field is 3 + 8 = 11 bytes and fits within the
    // 18.
    const std::string field =
        "$1$" + ServerUtil::base64Encode(password.data(), static_cast<unsigned>(password.size()));
    request.replace(kPasswordOffset, std::min(field.size(), kPasswordBytes), field, 0, kPasswordBytes);
    return request;
}
