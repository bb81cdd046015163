#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One entry of a directory listing.
struct FileEntry {
    int type = 1;      // 1 a file, 2 a directory
    std::string name;  // without any folder
    std::string path;  // the listing pattern up to its last '/' (the whole pattern when it has none)
};

// One mounted file system, the Linux form of a drive.
struct DriveEntry {
    int driveType = 0;  // as the disk report gives it: 3 fixed, 4 remote, 5 optical, 6 RAM disk
    std::string root;   // the mount point, ending with '/'
    std::string totalSize, usedSize, freeSize;  // formatSize texts; freeSize is what an ordinary user may use
};

// The helpers the whole server shares: text, byte order and the RTMP basic header, folders, listings and
// drives, VOD paths, processes, time and identifiers, blocking socket loops and Base64. Everything is
// static; no instance is made.
//
// The IoBuffer functions are templates over the buffer type, because the byte buffer lives in the
// network library, a layer above this one. They use only the buffer's get, put, putBytes, array and
// limit operations.
class ServerUtil {
public:
    ServerUtil() = delete;

    // ---- text ----
    // Skips leading characters found anywhere in `delimiter`, then cuts at every later occurrence of the
    // whole delimiter; empty pieces are kept and a text ending in the delimiter gives a last empty piece.
    // `out` is not cleared.
    static int tokenize(const std::string& text, const std::string& delimiter, std::vector<std::string>* out);
    // Clears `out`, then cuts at every occurrence of `delimiter` and always appends the rest.
    static void split(const std::string& text, const std::string& delimiter, std::vector<std::string>* out);
    static std::string& trim(std::string& text);
    static std::string& trimLeft(std::string& text);
    static std::string& trimRight(std::string& text);
    // Whether the text ends with `ending`, letters in any case.
    static bool endsWithIgnoringCase(const std::string& text, const char* ending);
    // The search resumes after each replacement, so a replacement holding the needle is not replaced again.
    static void replaceAll(std::string& text, const std::string& needle, const std::string& replacement);
    // New arrays released by the caller with delete[]; null for a null text.
    static char* newStringBuffer(const char* text);
    static char* copyString(const char* text);
    // Text is UTF-8 on this platform, so this is a copy of `length` bytes plus a terminator (delete[]).
    static char* utf8ToAnsi(const char* text, int length);
    // "%" and two hexadecimal digits become that byte; any other "%" is copied as it stands, and the
    // source is never read past its terminator. `target` holds strlen(source) + 1 bytes.
    static char* urlDecode(const char* source, char* target);
    static std::string findValue(const std::map<std::string, std::string>* map, const std::string& key);
    // "[" + a + "_" + b + "]_" + local time as yyyymmddhhmmss, with every '/' of a and b made '_'.
    static std::string timestampedName(std::string a, std::string b);
    // The same of the local time of `wallMs` (milliseconds since the epoch): for a recording named by when
    // its first frame came rather than by when its file could be begun.
    static std::string timestampedNameAt(std::string a, std::string b, int64_t wallMs);
    // The clock's local time as the configuration and record index files store dates:
    // "%d-%02d-%02d %02d:%02d:%02d".
    static std::string localDateNow();
    // The same of the local time of `wallMs`.
    static std::string localDateAt(int64_t wallMs);
    static std::string getServerVersion();
    static std::string formatSize(uint64_t bytes);

    // ---- byte order over a byte buffer (the caller has checked what remains) ----
    template <class Buffer> static int readMediumInt(Buffer* buffer) {
        int value = (buffer->get() & 0xFF) << 16;
        value |= (buffer->get() & 0xFF) << 8;
        return value | (buffer->get() & 0xFF);
    }
    // Four bytes, least significant first (the RTMP message stream id).
    template <class Buffer> static int readReverseInt(Buffer* buffer) {
        uint32_t value = buffer->get() & 0xFF;
        value |= uint32_t(buffer->get() & 0xFF) << 8;
        value |= uint32_t(buffer->get() & 0xFF) << 16;
        value |= uint32_t(buffer->get() & 0xFF) << 24;
        return static_cast<int>(value);
    }
    template <class Buffer> static int readInt(Buffer* buffer) {
        uint32_t value = uint32_t(buffer->get() & 0xFF) << 24;
        value |= uint32_t(buffer->get() & 0xFF) << 16;
        value |= uint32_t(buffer->get() & 0xFF) << 8;
        return static_cast<int>(value | (buffer->get() & 0xFF));
    }
    template <class Buffer> static void writeMediumInt(Buffer* buffer, int value) {
        buffer->put((value >> 16) & 0xFF);
        buffer->put((value >> 8) & 0xFF);
        buffer->put(value & 0xFF);
    }
    template <class Buffer> static void writeReverseInt(Buffer* buffer, int value) {
        for (int shift = 0; shift < 32; shift += 8) buffer->put((value >> shift) & 0xFF);
    }

    // ---- RTMP chunk basic header ----
    static int decodeChannelId(int header, int byteCount);
    static int decodeHeaderSize(int header, int byteCount);
    static int getHeaderLength(int format);
    // Appends the 1-, 2- or 3-byte basic header for `channelId` (up to 64 + 65535) and `format` (0 to 3).
    template <class Buffer> static void encodeHeaderByte(Buffer* buffer, int format, int channelId) {
        if (channelId <= 63) {
            buffer->put((format << 6) + channelId);
        } else if (channelId <= 319) {
            buffer->put(format << 6);
            buffer->put(channelId - 64);
        } else {
            buffer->put((format << 6) + 1);
            buffer->put((channelId - 64) & 0xFF);
            buffer->put((channelId - 64) >> 8);
        }
    }
    // Timestamps compared and subtracted in 32-bit wrapping arithmetic.
    static int compareTimestamps(int a, int b);
    static int diffTimestamps(int a, int b);
    static int aacSampleRate(int samplingFrequencyIndex);

    // ---- folders, files, listings and drives ----
    // Creates every folder along `path` and the path itself (existing ones are left as they are): 0 once
    // `path` is a folder, else the error (errno) of the first folder along it that could not be made, such
    // as ENOSPC on a full disk, rather than the ENOENT of the folders below it.
    static int createDirectories(const std::string& path);
    // What an ordinary user may still write to the file system of `path`'s folder; -1 when unknown.
    static int64_t freeBytesBeside(const std::string& path);
    static int64_t getFileSize(const std::string& path);
    static bool readFully(FILE* file, char* buffer, int length);
    static bool writeFully(FILE* file, const char* buffer, int length);
    // `pattern` is a folder, '/', and a name pattern with wildcards ('*', '?'). Entries are appended in
    // the file system's order, each directory's contents right after it when `recursive` is set. Links
    // to directories are listed but not followed.
    static void listFiles(std::vector<FileEntry>* out, const std::string& pattern, bool recursive);
    // Every mounted file system with a size (pseudo file systems such as /proc have none and are left out).
    static void listDrives(std::vector<DriveEntry>* out);

    // ---- VOD paths (the VOD applications come through VodCatalog.h) ----
    // The full path of `file` of the VOD application `app`, or "" (no such application, a refused name,
    // or, with mustExist, no such file in any application of that name).
    static std::string getVodFilePath(const std::string& app, const std::string& file, bool mustExist);
    // The same, in the first application of that name where `isThere` holds for the path (null: the
    // first application's path).
    static std::string findVodFilePath(const std::string& app, const std::string& file,
                                       bool (*isThere)(const std::string& path));
    // The path getVodFilePath tries first, joined without looking at the file system (joinNameUnresolved),
    // and the folder the request's names were joined to (`base`); false for a refused name or no such
    // application. A cache of resolved files keys its entries by it.
    [[nodiscard]] static bool firstVodFileCandidate(const std::string& app, const std::string& file, std::string* base,
                                                    std::string* path);
    // The folder of the first VOD application named `app` (its data path, or the root folder's
    // "data/<app>"), joined without looking at the file system; false when there is no such application
    // or its name is refused, and then getVodFilePath finds nothing for `app`, whatever the file.
    [[nodiscard]] static bool vodApplicationFolder(const std::string& app, std::string* folder);
    static bool isSupportedVodFormat(std::string_view fileName);
    // `url` is a request address "/app/file" (a query allowed). Available: the file exists, or its
    // finished split piece "<file>.split/<piece>/<name>.finish" does.
    static bool isVodFileAvailable(const std::string& url, const std::string& piece);
    // 1 when the address names an existing ".flv" file, else 2.
    static int getVodUrlType(const std::string& url);

    // ---- processes ----
    // Programs are started from an argument vector (the program path first), never through a shell,
    // with standard streams on /dev/null and no descriptor inherited beyond those three.
    // runAndWait returns the exit code, 128 + the signal number for a program killed by a signal, and
    // -1 when the program cannot be started.
    static int runAndWait(const std::vector<std::string>& arguments);
    // Starts the program and returns at once; a background thread reaps it when it ends. Returns its
    // process id, or 0 when it could not be started.
    static int startProcess(const std::vector<std::string>& arguments);
    // The first running (not zombie) process whose program file name equals `exeName` exactly; 0 if none.
    static int findProcessId(const std::string& exeName);
    // Sends `signalNumber` to every running process whose program file name equals `exeName`; returns
    // how many were signalled.
    static int killProcessesByName(const std::string& exeName, int signalNumber);
    // The first running (not zombie) process started from the program file `path` (what its
    // /proc/<pid>/exe names, `path` taken with its links resolved); 0 if none. A copy of the program in
    // another folder is another program. A process whose file was replaced since it started still counts.
    static int findProcessOfProgram(const std::string& path);
    // Whether that process is running (not a zombie) from the program file `path`, as above. Needs no
    // free descriptor (a watchdog short of them must not take its programs for ended).
    static bool isProcessOfProgram(int pid, const std::string& path);

    // ---- time and identifiers ----
    // Milliseconds since the program was loaded.
    static int64_t getUptime();
    // A new random GUID text (36 characters, 8-4-4-4-12, upper case except the third group).
    static std::string newGuidString();
    // The additive pseudo-random generator (seeded from the kernel at start) and 32 bits made of two draws.
    static int nextRandom();
    static int random32();

    // ---- blocking socket loops (the socket's own time-outs end a stalled peer) ----
    // Receives exactly `length` bytes, at most 1024 per call, appending each piece to `buffer` with
    // putBytes; false as soon as a receive fails or the peer closes (what came stays appended); true at
    // once for a length of 0 or less.
    template <class Buffer> static bool recvFully(int socket, int length, Buffer* buffer) {
        return receiveExactly(socket, length, [](void* target, const char* data, int count) {
            static_cast<Buffer*>(target)->putBytes(data, count);
        }, buffer);
    }
    // Sends the buffer's bytes from byte 0 (not from its read position) up to its limit.
    template <class Buffer> static bool sendBuffer(int socket, Buffer* buffer) {
        if (buffer == nullptr) return false;
        if (buffer->limit() <= 0) return true;
        return sendFully(socket, reinterpret_cast<const char*>(buffer->array()), buffer->limit());
    }
    // Sends all `length` bytes; false for null data, a length of 0 or less, or a failed send.
    static bool sendFully(int socket, const char* data, int length);

    using ReceivedPiece = void (*)(void* target, const char* data, int count);
    static bool receiveExactly(int socket, int length, ReceivedPiece append, void* target);

    // ---- Base64 (RFC 4648, standard alphabet, no line breaks) ----
    static std::string base64Encode(const char* data, unsigned length);
    // Skips CR and LF between groups; adds the count of decoded bytes to *outLength (not reset). A last
    // group cut short by the end of the input decodes the characters it has.
    static std::string base64Decode(const char* data, int length, int* outLength);
};
