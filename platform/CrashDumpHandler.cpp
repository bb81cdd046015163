#include "platform/CrashDumpHandler.h"

#include "platform/Random.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

namespace platform {
namespace {

// Everything the handler needs is prepared at installation: it may not allocate.
char dumpFolderPath[PATH_MAX];
std::atomic<bool> dumping{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAlternateStackSize = 256 * 1024;
// The actions the handler replaced, by signal number: the default one in a release build, the sanitizer's
// own in a sanitizer build, whose report must still follow the dump.
struct sigaction replaced[NSIG];

const char* signalName(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// Small writers that are safe in a signal handler (no allocation, no stdio, no locale).
void writeText(int fd, const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t done = write(fd, text, length);
        if (done <= 0) return;
        text += done;
        length -= static_cast<size_t>(done);
    }
}

void writeNumber(int fd, uint64_t value, int base) {
    char digits[32];
    int at = sizeof(digits);
    digits[--at] = '\0';
    do {
        digits[--at] = "0123456789abcdef"[value % static_cast<uint64_t>(base)];
        value /= static_cast<uint64_t>(base);
    } while (value != 0 && at > 0);
    if (base == 16) writeText(fd, "0x");
    writeText(fd, digits + at);
}

void copyFile(int fd, const char* path) {
    int source = open(path, O_RDONLY | O_CLOEXEC);
    if (source < 0) return;
    char block[4096];
    ssize_t got;
    while ((got = read(source, block, sizeof(block))) > 0) {
        if (write(fd, block, static_cast<size_t>(got)) != got) break;
    }
    close(source);
}

int openDumpFile() {
    char path[PATH_MAX + 64];
    char guid[kGuidTextLength + 1];
    if (!writeGuidText(guid)) return -1;
    size_t folderLength = std::strlen(dumpFolderPath);
    std::memcpy(path, dumpFolderPath, folderLength);
    std::memcpy(path + folderLength, guid, kGuidTextLength);
    std::memcpy(path + folderLength + kGuidTextLength, ".txt", 5);
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

// Writes one dump; `detail` is an extra line ("" for none).
void writeDump(const char* reason, int signalNumber, const void* address, const char* detail) {
    int fd = openDumpFile();
    if (fd < 0) return;
    writeText(fd, "crash: ");
    writeText(fd, reason);
    writeText(fd, "\n");
    if (signalNumber != 0) {
        writeText(fd, "signal: ");
        writeNumber(fd, static_cast<uint64_t>(signalNumber), 10);
        writeText(fd, " (");
        writeText(fd, signalName(signalNumber));
        writeText(fd, ")\naddress: ");
        writeNumber(fd, reinterpret_cast<uintptr_t>(address), 16);
        writeText(fd, "\n");
    }
    if (detail[0] != '\0') {
        writeText(fd, detail);
        writeText(fd, "\n");
    }
    writeText(fd, "process: ");
    writeNumber(fd, static_cast<uint64_t>(getpid()), 10);
    writeText(fd, "\nthread: ");
    writeNumber(fd, static_cast<uint64_t>(syscall(SYS_gettid)), 10);
    writeText(fd, "\ntime: ");
    writeNumber(fd, static_cast<uint64_t>(time(nullptr)), 10);
    writeText(fd, "\nbacktrace:\n");
    void* frames[128];
    int count = backtrace(frames, 128);
    backtrace_symbols_fd(frames, count, fd);
    writeText(fd, "maps:\n");
    copyFile(fd, "/proc/self/maps");
    close(fd);
}

void putBackReplaced(int signalNumber) { sigaction(signalNumber, &replaced[signalNumber], nullptr); }

void onSignal(int signalNumber, siginfo_t* info, void*) {
    if (dumping.exchange(true)) {
        // Another thread is writing its dump; it ends the process when done.
        while (true) pause();
    }
    writeDump("fatal signal", signalNumber, info == nullptr ? nullptr : info->si_addr, "");
    putBackReplaced(signalNumber);
    // A fault the kernel raised comes again from the same instruction once this handler returns, with
    // its true address and context for the action put back. A signal that was sent (kill, raise, abort)
    // is sent again: blocked until this handler returns, then delivered to that action.
    if (info == nullptr || info->si_code <= 0) raise(signalNumber);
}

void onTerminate() {
    char detail[512] = "terminate without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
        std::strcpy(detail, "uncaught exception");
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            std::strncpy(detail, "uncaught exception: ", sizeof(detail) - 1);
            std::strncat(detail, error.what(), sizeof(detail) - std::strlen(detail) - 1);
        } catch (...) {
        }
    }
    if (!dumping.exchange(true)) writeDump("std::terminate", 0, nullptr, detail);
    putBackReplaced(SIGABRT);
    std::abort();
}

}  // namespace

bool installCrashDumpHandler(const std::string& dumpFolder) {
    if (dumpFolder.empty() || dumpFolder.size() + 2 > sizeof(dumpFolderPath)) return false;
    std::memcpy(dumpFolderPath, dumpFolder.data(), dumpFolder.size());
    dumpFolderPath[dumpFolder.size()] = '\0';
    if (dumpFolder.back() != '/') std::strcat(dumpFolderPath, "/");

    // backtrace loads its unwinder on first use; do that now, not inside the handler.
    void* warmUp[2];
    backtrace(warmUp, 2);

    // Never freed: the handler may run until the process ends.
    static char* alternateStack = new char[kAlternateStackSize];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = kAlternateStackSize;
    if (sigaltstack(&stack, nullptr) != 0) return false;

    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kSignals) {
        struct sigaction before {};
        if (sigaction(signalNumber, &action, &before) != 0) return false;
        // Installed a second time, the handler must not put itself back.
        const bool itself = (before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction == onSignal;
        if (!itself) replaced[signalNumber] = before;
    }
    std::set_terminate(onTerminate);
    return true;
}

}  // namespace platform
