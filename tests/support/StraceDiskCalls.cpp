#include "tests/support/StraceDiskCalls.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <set>
#include <sstream>
#include <utility>

namespace testsupport {

namespace {

// How many of the program's own frames tell a call site apart, and are shown for it.
constexpr size_t kFramesPerSite = 6;

// Calls whose first argument is the descriptor they read, write, list, lock, sync, truncate or look at.
const std::set<std::string> kDescriptorCalls = {
    "read",    "write",      "pread64", "pwrite64", "readv",     "writev",    "preadv",    "pwritev",
    "preadv2", "pwritev2",   "flock",   "fsync",    "fdatasync", "ftruncate", "fallocate", "sync_file_range",
    "syncfs",  "getdents64", "fstat",   "fstatfs",  "fadvise64", "readahead"};

// Calls that move bytes from one descriptor to another: the positions of the source and the target
// among their arguments.
const std::map<std::string, std::pair<size_t, size_t>> kTransferCalls = {
    {"sendfile", {1, 0}}, {"splice", {0, 2}}, {"copy_file_range", {0, 2}}};

// The fcntl commands that take or ask about a file lock.
const std::set<std::string> kLockCommands = {"F_SETLK",     "F_SETLKW",     "F_GETLK",
                                             "F_OFD_SETLK", "F_OFD_SETLKW", "F_OFD_GETLK"};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') + 1 - first);
}

// The arguments of the call that opens at `open`, split at the commas between them; commas inside
// strings, structures, arrays and the descriptors' -y annotations ("5</a,b>") stay. A call cut off by
// the program's end ("<unfinished ...>") gives the arguments strace wrote.
std::vector<std::string> argumentsOf(const std::string& line, size_t open) {
    std::vector<std::string> arguments;
    std::string current;
    int depth = 0;
    bool inString = false;
    bool inAnnotation = false;
    for (size_t i = open + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            current += c;
            if (c == '\\' && i + 1 < line.size()) {
                current += line[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (inAnnotation) {
            current += c;
            const char next = i + 1 < line.size() ? line[i + 1] : ')';
            if (c == '>' && (next == ',' || next == ')' || next == ' ')) inAnnotation = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '<' && !current.empty() &&
                   (std::isdigit(static_cast<unsigned char>(current.back())) != 0 ||
                    current.back() == 'D')) {  // AT_FDCWD</folder>
            inAnnotation = true;
        } else if (c == '(' || c == '{' || c == '[') {
            ++depth;
        } else if (c == ')' || c == '}' || c == ']') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) {
            arguments.push_back(trimmed(current));
            current.clear();
            continue;
        }
        current += c;
    }
    arguments.push_back(trimmed(current));
    return arguments;
}

// What a descriptor argument refers to as -y writes it ("5</data/a.flv>" gives "/data/a.flv",
// "7<socket:[123]>" gives "socket:[123]"); "" when the argument is no descriptor.
std::string descriptorTarget(const std::string& argument) {
    const size_t open = argument.find('<');
    if (open == std::string::npos || open == 0 || argument.back() != '>') return "";
    const std::string number = argument.substr(0, open);
    const bool descriptor = number == "AT_FDCWD" || std::all_of(number.begin(), number.end(), [](char c) {
                                return std::isdigit(static_cast<unsigned char>(c)) != 0;
                            });
    return descriptor ? argument.substr(open + 1, argument.size() - open - 2) : "";
}

// A string argument as the program passed it; strace writes it quoted, with C escapes.
std::string unquoted(const std::string& argument) {
    std::string text;
    for (size_t i = 1; i < argument.size() && argument[i] != '"'; ++i) {
        if (argument[i] != '\\' || i + 1 >= argument.size()) {
            text += argument[i];
            continue;
        }
        const char escaped = argument[++i];
        if (escaped == 'n') {
            text += '\n';
        } else if (escaped == 't') {
            text += '\t';
        } else if (escaped == 'x' && i + 2 < argument.size()) {
            text += static_cast<char>(std::stoi(argument.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (std::isdigit(static_cast<unsigned char>(escaped)) != 0) {
            size_t digits = 1;
            while (digits < 3 && i + digits < argument.size() &&
                   std::isdigit(static_cast<unsigned char>(argument[i + digits])) != 0) {
                ++digits;
            }
            text += static_cast<char>(std::stoi(argument.substr(i, digits), nullptr, 8));
            i += digits - 1;
        } else {
            text += escaped;
        }
    }
    return text;
}

// Whether a path or descriptor target is on a disk: memfds, /proc, /dev and /sys are not, nor are
// sockets, pipes and other descriptors, whose -y targets do not start with '/'.
bool onDisk(const std::string& target) {
    if (target.empty() || target[0] != '/') return false;
    for (const char* prefix : {"/proc/", "/dev/", "/sys/", "/memfd:"}) {
        if (startsWith(target, prefix)) return false;
    }
    return target != "/proc" && target != "/dev" && target != "/sys";
}

// The path of the string argument at `index`, made absolute: an empty one (AT_EMPTY_PATH) is the
// descriptor before it, a relative one starts from that descriptor's folder or the working folder.
std::string pathArgument(const std::vector<std::string>& arguments, size_t index, const std::string& workingFolder) {
    const std::string path = unquoted(arguments[index]);
    const std::string before = index > 0 ? descriptorTarget(arguments[index - 1]) : "";
    if (path.empty()) return before;
    if (path[0] == '/') return path;
    return (startsWith(before, "/") ? before : workingFolder) + "/" + path;
}

// An event loop reading bytes of a file that a disk thread opened only if the page cache holds them
// (RWF_NOWAIT: the read refuses rather than waits for the disk), to send them: the one use of a file a
// serving thread may make. A sendfile from a file on a disk may wait for it, and is a disk call.
bool loopReadsCachedFile(const std::string& threadKind, const std::string& call, const std::vector<std::string>& arguments) {
    if (threadKind != "event-loop" || call != "preadv2" || arguments.empty()) return false;
    return onDisk(descriptorTarget(arguments[0])) && arguments.back().find("RWF_NOWAIT") != std::string::npos;
}

// The files and folders on a disk that the call touches (none for most calls) for a thread of that kind.
std::vector<std::string> diskTargets(const std::string& threadKind, const std::string& call,
                                     const std::vector<std::string>& arguments, const std::string& workingFolder) {
    if (kDescriptorCalls.count(call) != 0 || call == "fcntl") {
        if (call == "fcntl" && (arguments.size() < 2 || kLockCommands.count(arguments[1]) == 0)) return {};
        if (loopReadsCachedFile(threadKind, call, arguments)) return {};
        const std::string target = descriptorTarget(arguments[0]);
        if (onDisk(target)) return {target};
        return {};
    }
    const auto transfer = kTransferCalls.find(call);
    if (transfer != kTransferCalls.end()) {
        const auto& [source, target] = transfer->second;
        if (arguments.size() <= std::max(source, target)) return {};
        const std::string to = descriptorTarget(arguments[target]);
        if (onDisk(to)) return {to};
        const std::string from = descriptorTarget(arguments[source]);
        if (onDisk(from)) return {from};
        return {};
    }
    // The rest take paths (strace's %file): every string argument is one.
    std::vector<std::string> touched;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (!startsWith(arguments[i], "\"")) continue;
        const std::string path = pathArgument(arguments, i, workingFolder);
        if (onDisk(path)) touched.push_back(path);
    }
    return touched;
}

// A function's name without its parameter list (and " const").
std::string withoutParameters(std::string name) {
    const std::string constSuffix = " const";
    if (name.size() > constSuffix.size() &&
        name.compare(name.size() - constSuffix.size(), constSuffix.size(), constSuffix) == 0) {
        name.resize(name.size() - constSuffix.size());
    }
    if (name.empty() || name.back() != ')') return name;
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) {
            name.resize(i);
            break;
        }
    }
    return name;
}

// A frame of the program as a person reads it: our function, or for a frame of the standard library
// that runs one of our lambdas (std::function, std::thread), the function that made the lambda; ""
// for the standard library's own.
std::string readableFunction(const std::string& symbol) {
    const bool library = startsWith(symbol, "std::") || startsWith(symbol, "void std::") ||
                         startsWith(symbol, "__gnu_cxx::") || startsWith(symbol, "__");
    if (!library) return withoutParameters(symbol);
    const size_t lambda = symbol.find("::{lambda");
    if (lambda == std::string::npos) return "";
    // Back from the lambda to the start of the name of the function that made it, a template argument.
    size_t start = lambda;
    int depth = 0;
    while (start > 0) {
        const char c = symbol[start - 1];
        if (c == ')' || c == '>') {
            ++depth;
        } else if ((c == '(' || c == '<') && depth > 0) {
            --depth;
        } else if (depth == 0 && (c == ' ' || c == ',' || c == '<' || c == '(')) {
            break;
        }
        --start;
    }
    return withoutParameters(symbol.substr(start, lambda - start)) + " (lambda)";
}

}  // namespace

std::string servingThreadKind(const std::string& threadName) {
    if (startsWith(threadName, "event-loop-")) return "event-loop";
    if (threadName == "stream-tasks" || threadName == "paced-tasks") return threadName;
    return "";
}

StraceDiskCalls::StraceDiskCalls(std::string executable, std::string workingFolder, std::string programFolder)
    : executable_(std::move(executable)),
      workingFolder_(std::move(workingFolder)),
      programFolder_(std::move(programFolder)) {}

void StraceDiskCalls::addThread(const std::string& threadKind, std::istream& straceOutput) {
    DiskCallSite pending;  // the last call that touched the disk, while its stack lines follow
    const auto flush = [&] {
        if (!pending.syscall.empty()) add(pending);
        pending = DiskCallSite();
    };
    std::string line;
    while (std::getline(straceOutput, line)) {
        if (startsWith(line, " > ")) {
            if (pending.syscall.empty() || pending.frames.size() >= kFramesPerSite) continue;
            const std::string function = ownFunction(line);
            if (!function.empty() && (pending.frames.empty() || pending.frames.back() != function)) {
                pending.frames.push_back(function);
            }
            continue;
        }
        flush();
        // "name(arguments) = result"; signals ("--- ...") and ends ("+++ ...") are no calls.
        const size_t open = line.find('(');
        if (open == std::string::npos || open == 0) continue;
        const std::string call = line.substr(0, open);
        const auto inName = [](unsigned char c) { return std::islower(c) != 0 || std::isdigit(c) != 0 || c == '_'; };
        if (!std::all_of(call.begin(), call.end(), inName)) continue;
        const std::vector<std::string> arguments = argumentsOf(line, open);
        if (loopReadsCachedFile(threadKind, call, arguments)) ++loopCachedReads_;
        const std::vector<std::string> targets = diskTargets(threadKind, call, arguments, workingFolder_);
        if (targets.empty()) continue;
        pending.threadKind = threadKind;
        pending.syscall = call;
        for (const std::string& target : targets)
            pending.path += (pending.path.empty() ? "" : " -> ") + shownPath(target);
    }
    flush();
}

void StraceDiskCalls::add(const DiskCallSite& call) {
    std::string key = call.threadKind + '\n' + call.syscall + '\n' + call.path;
    for (const std::string& frame : call.frames) key += '\n' + frame;
    ++sites_.emplace(key, call).first->second.count;
}

std::vector<DiskCallSite> StraceDiskCalls::sites() const {
    std::vector<DiskCallSite> found;
    for (const auto& entry : sites_) found.push_back(entry.second);
    std::stable_sort(found.begin(), found.end(),
                     [](const DiskCallSite& a, const DiskCallSite& b) { return a.count > b.count; });
    return found;
}

// The path as a pattern, so that the segments, recordings, hours and temporary files of one place fall
// together: the program's folder as "<folder>", each run of digits that follows no letter as "N" ("mp4"
// stays), and the six random characters that end a temporary file's name (mkstemp) as "XXXXXX".
std::string StraceDiskCalls::shownPath(const std::string& path) const {
    std::string shown = path;
    std::string folder = programFolder_;
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    for (size_t at = folder.empty() ? std::string::npos : shown.find(folder); at != std::string::npos;
         at = shown.find(folder, at + 1)) {
        const size_t end = at + folder.size();
        if (end == shown.size() || shown[end] == '/') shown.replace(at, folder.size(), "<folder>");
    }
    // "name.ext.XXXXXX": six letters and digits after a name that has a dot of its own.
    const size_t name = shown.rfind('/') + 1;  // 0 without a '/'
    const size_t suffix = shown.rfind('.');
    const auto isRandom = [](unsigned char c) { return std::isalnum(c) != 0; };
    if (suffix != std::string::npos && suffix > name && shown.size() - suffix == 7 && shown.find('.', name) < suffix &&
        std::all_of(shown.begin() + static_cast<std::ptrdiff_t>(suffix) + 1, shown.end(), isRandom)) {
        shown.replace(suffix + 1, 6, "XXXXXX");
    }
    std::string pattern;
    for (size_t i = 0; i < shown.size();) {
        const auto digit = [&](size_t at) { return std::isdigit(static_cast<unsigned char>(shown[at])) != 0; };
        if (!digit(i)) {
            pattern += shown[i++];
            continue;
        }
        const size_t run = i;
        while (i < shown.size() && digit(i)) ++i;
        const bool afterLetter = run > 0 && std::isalpha(static_cast<unsigned char>(shown[run - 1])) != 0;
        pattern += afterLetter ? shown.substr(run, i - run) : "N";
    }
    return pattern;
}

// " > /folder/zelkhub(EventLoops::run(int)+0x859) [0xbf47ed]": the function, when the frame is of the
// program's own file.
std::string StraceDiskCalls::ownFunction(const std::string& frameLine) const {
    const size_t module = 3;
    if (frameLine.compare(module, executable_.size(), executable_) != 0 ||
        frameLine.size() <= module + executable_.size() || frameLine[module + executable_.size()] != '(') {
        return "";
    }
    const size_t open = module + executable_.size();
    const size_t close = frameLine.rfind(") [");
    if (close == std::string::npos || close <= open) return "";
    std::string symbol = frameLine.substr(open + 1, close - open - 1);
    const size_t offset = symbol.rfind("+0x");
    if (offset != std::string::npos) symbol.resize(offset);
    return symbol.empty() ? "" : readableFunction(symbol);
}

std::string describe(const std::vector<DiskCallSite>& sites) {
    if (sites.empty()) return "";
    // The stacks of one thread kind, call and path under one heading, the most frequent place first.
    struct Place {
        std::string heading;
        int count = 0;
        std::vector<const DiskCallSite*> stacks;
    };
    std::map<std::string, Place> byHeading;
    int calls = 0;
    for (const DiskCallSite& site : sites) {
        Place& place = byHeading["[" + site.threadKind + "] " + site.syscall + " " + site.path];
        place.count += site.count;
        place.stacks.push_back(&site);
        calls += site.count;
    }
    std::vector<Place> places;
    for (auto& [heading, place] : byHeading) {
        place.heading = heading;
        places.push_back(place);
    }
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.count > b.count; });
    std::ostringstream text;
    text << "serving threads touched the disk " << calls << " times, at " << places.size()
         << " places (thread kind, call, path) from " << sites.size() << " call sites:\n";
    for (const Place& place : places) {
        text << place.heading << "  (" << place.count << "x)\n";
        for (const DiskCallSite* site : place.stacks) {
            if (site->frames.empty()) continue;
            const std::string count = std::to_string(site->count) + "x ";
            text << "    " << count << site->frames[0] << "\n";
            for (size_t i = 1; i < site->frames.size(); ++i) {
                text << "    " << std::string(count.size(), ' ') << site->frames[i] << "\n";
            }
        }
    }
    return text.str();
}

}  // namespace testsupport
