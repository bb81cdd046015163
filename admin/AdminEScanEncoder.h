#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/EncoderList.h"

// The LAN encoder scan. Three threads, started by the first "ScanEncoders": a sender broadcasts the
// 8-byte query (type 2) to UDP port 13000 every second; a receiver takes the encoders' answers (type 3)
// on UDP port 13001 and keeps the list of encoders (the same MAC with another address replaces the
// entry; the same address refreshes it at most every 2 s); a monitor drops an encoder 6 s after its last
// refresh (EncoderList). "ModifyIp" broadcasts the 68-byte address change (type 4) to port 13000 when the
// request names the configured user and password. Datagrams are little-endian where numeric (see the builders).
// Socket errors print to standard output, not to the log.
//
// Answers that are shorter than 68 bytes, or whose payload length disagrees with the datagram, are
// ignored. A failed receive reopens the receiver's socket.
//
// Threads: the list is guarded by its mutex; every operation is safe from any thread.
class AdminEScanEncoder {
public:
    struct Settings {
        std::string broadcastAddress = "255.255.255.255";
        std::string user = "admin";
        std::string password;  // 6 decimal digits; anything else (empty by default) refuses every change
        int queryPort = 13000;
        int answerPort = 13001;
    };
    static constexpr size_t kAnswerMinBytes = 68;
    static constexpr size_t kModifyRequestBytes = 68;
    static constexpr int64_t kFirstScanWaitMs = 2000;

    // The process-wide scanner with the `lan_scan` settings of startupInfo, created on first use; its
    // threads run until the process ends.
    static AdminEScanEncoder& getInstance();

    explicit AdminEScanEncoder(Settings settings);
    // Stops and joins the threads (tests).
    ~AdminEScanEncoder();
    AdminEScanEncoder(const AdminEScanEncoder&) = delete;
    AdminEScanEncoder& operator=(const AdminEScanEncoder&) = delete;

    // "ScanEncoders": the first call starts the threads and waits 2000 ms for the first answers (other
    // callers meanwhile wait with it); then the list as toJson.
    std::string scanEncoders();
    // The encoders as a JSON array of {"ip_addr","ip_gateway","ip_mask","mac_addr","version","web_port"}
    // in the order of their first answer; "[]" and a newline when there is none.
    std::string toJson() const { return m_encoders.toJson(); }
    // "ModifyIp": 0 when the address change was broadcast (a failed send is printed, still 0), -1 when
    // the user or password is not the configured one (nothing is sent).
    int modifyIp(const std::string& ip, const std::string& mask, const std::string& gateway, const std::string& mac,
                 const std::string& user, const std::string& password);

    // A "ModifyIp" body: members read with type checks; a body that is not a JSON object, or a member
    // of another type, gives an empty record.
    static EncoderRecord fromJson(const std::string& body);
    // The query: type 2, payload length 0.
    static std::string queryDatagram();
    // An answer (type 3) into `out` (MAC, addresses, port, texts); false for anything else.
    static bool parseAnswer(const uint8_t* data, size_t size, EncoderRecord& out);
    // The address change: type 4, payload 60, the three addresses, the MAC, the user name (20 bytes) and
    // "$1$" + Base64 of the password (19 bytes, the last always 0), zero-filled to 68 bytes.
    static std::string modifyRequest(const std::string& ip, const std::string& mask, const std::string& gateway,
                                     const std::string& mac, const std::string& user, const std::string& password);

private:
    void startThreads();
    void sendLoop();
    void receiveLoop();
    void monitorLoop();
    void takeAnswer(EncoderRecord answer);
    // Sleeps, waking early when the scanner stops; false once it stops.
    bool pause(int64_t ms);
    bool stopping() const { return m_stopping.load(); }

    const Settings m_settings;
    EncoderList m_encoders;

    std::once_flag m_started;
    std::atomic<bool> m_stopping{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    std::vector<std::thread> m_threads;
};
