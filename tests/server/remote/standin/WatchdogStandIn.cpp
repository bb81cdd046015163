// Stands in for a companion program in the plug-in watchdog's tests: appends "<pid> <arguments>" to
// started.txt beside its own file, then waits until it is killed. A program file of its own (not a
// script run by a shell), so its process names that file as a companion program's does.
#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return 1;
    std::string folder(self, static_cast<size_t>(length));
    folder.erase(folder.rfind('/') + 1);
    {
        std::ofstream started(folder + "started.txt", std::ios::app);
        started << ::getpid();
        for (int i = 1; i < argc; ++i) started << ' ' << argv[i];
        started << '\n';
    }
    for (;;) ::pause();
}
