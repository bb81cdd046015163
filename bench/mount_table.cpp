// The mount table of a host of containers, at 1,000, 8,000 and 20,000 mounts (each container's folder
// mounted twice, the second over the first, with eight volumes inside it): building it from the mountinfo
// text, as a look-up does after each change of the mounts (the lines parsed, the devices that ask a server
// picked out, the table built), and one look-up of a file eight folders deep, as each disk call makes.
// Not a test; run by hand from an optimised build: bench_mount_table
#include "common/MountTable.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::string mountInfo(int mounts) {
    std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    int id = 23;
    const auto line = [&text, &id](const std::string& device, const std::string& where, const char* type) {
        text += std::to_string(id++) + " 22 " + device + " / " + where + " rw,relatime shared:2 - " + type +
                " overlay rw\n";
    };
    for (int n = 1; n < mounts; ++n) {
        const std::string point = "/var/lib/containers/c" + std::to_string(n / 10);
        if (n % 10 == 0) {
            line("0:" + std::to_string(n), point, "overlay");
        } else if (n % 10 == 1) {
            line("0:" + std::to_string(n), point, "nfs4");  // the same point, mounted over
        } else {
            line("0:" + std::to_string(n), point + "/vol" + std::to_string(n % 10), "ext4");
        }
    }
    return text;
}

void BM_MountTableBuild(benchmark::State& state) {
    const std::string text = mountInfo(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const MountTable table(MountTable::parseMountInfo(text));
        std::vector<dev_t> servers = MountTable::parseServerDevices(text);
        benchmark::DoNotOptimize(table);
        benchmark::DoNotOptimize(servers);
    }
}

void BM_MountTableLookUp(benchmark::State& state) {
    const int mounts = static_cast<int>(state.range(0));
    const MountTable table(MountTable::parseMountInfo(mountInfo(mounts)));
    std::vector<std::string> paths;
    for (int n = 0; n < 64; ++n) {
        paths.push_back("/var/lib/containers/c" + std::to_string((n * 7919) % (mounts / 10)) + "/vol3/data/2026/01/a.flv");
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.fileSystemOf(paths[next]));
        next = (next + 1) % paths.size();
    }
}

}  // namespace

BENCHMARK(BM_MountTableBuild)->Arg(1000)->Arg(8000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MountTableLookUp)->Arg(1000)->Arg(8000)->Arg(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
