// Bytes per second through the RTMP decoder on a publisher's input: chunks assembled into the messages'
// bodies as a publisher's session does on its loop (RtmpProtocolDecoder::decodeBuffer over its reads),
// for messages of the sizes encoders send in the chunks they use, with the session charged in an input
// budget as the RTMP port's sessions are, or not as a pull's are.
//
//   BM_DecodePublisher/<message bytes>/<chunk size>/<bytes a read brings>/<1: charged in a budget>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/MemoryBudget.h"
#include "netlib/BaseObject.h"
#include "netlib/IoBuffer.h"
#include "rtmp/RtmpContext.h"
#include "rtmp/RtmpProtocolDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kMessages = 32;

void putU24(Bytes& out, uint32_t value) {
    out.insert(out.end(), {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
}

// A Set Chunk Size message, then kMessages video messages of `size` bytes on chunk stream 6, 40 ms apart,
// in chunks of `chunkSize`.
Bytes publisherInput(int size, int chunkSize) {
    Bytes wire = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0};
    wire.insert(wire.end(), {uint8_t(chunkSize >> 24), uint8_t(chunkSize >> 16), uint8_t(chunkSize >> 8),
                             uint8_t(chunkSize)});
    for (int message = 0; message < kMessages; ++message) {
        wire.push_back(0x06);  // format 0, chunk stream 6
        putU24(wire, static_cast<uint32_t>(message * 40));
        putU24(wire, static_cast<uint32_t>(size));
        wire.insert(wire.end(), {9, 1, 0, 0, 0});
        for (int sent = 0; sent < size; sent += chunkSize) {
            if (sent > 0) wire.push_back(0xC6);
            wire.insert(wire.end(), static_cast<size_t>(std::min(chunkSize, size - sent)), uint8_t(message));
        }
    }
    return wire;
}

void BM_DecodePublisher(benchmark::State& state) {
    const Bytes wire = publisherInput(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const size_t readBytes = static_cast<size_t>(state.range(2));
    MemoryBudget budget(int64_t{256} << 20, int64_t{64} << 20, RtmpProtocolDecoder::kUnbudgetedBytes);
    for (auto _ : state) {
        RtmpContext context;
        context.state = RtmpContext::kConnected;
        if (state.range(3) != 0) {
            context.budgetHolder = std::make_unique<MemoryBudget::Holder>(
                budget, "127.0.0.1", [](const MemoryBudget::Eviction&) { return std::function<void()>(); });
        }
        // Each read in a buffer of its own, after what the last one left undecoded (a header it cut).
        IoBuffer read(static_cast<int>(readBytes) + 64);
        std::vector<BaseObject*> decoded;
        for (size_t at = 0; at < wire.size(); at += readBytes) {
            uint8_t left[64];
            const int leftCount = read.remaining();
            std::copy(read.array() + read.position(), read.array() + read.limit(), left);
            read.clear();
            read.putBytes(left, leftCount);
            read.putBytes(wire.data() + at, static_cast<int>(std::min(readBytes, wire.size() - at)));
            if (!RtmpProtocolDecoder::decodeBuffer(&context, &read, decoded)) state.SkipWithError("decoding failed");
            for (BaseObject* object : decoded) delete object;
            decoded.clear();
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

// Audio and small pictures in encoders' 128-byte chunks; a 20 Mbit/s camera's pictures and key frames in
// 4 KiB chunks, read 64 KiB at a time (a key frame over many reads) or up to the RTMP port's read size of
// 1 MiB (receiveMessageSize: a key frame in one read).
BENCHMARK(BM_DecodePublisher)
    ->Args({4000, 128, 64 << 10, 0})
    ->Args({4000, 128, 64 << 10, 1})
    ->Args({100000, 4096, 64 << 10, 0})
    ->Args({100000, 4096, 64 << 10, 1})
    ->Args({600000, 4096, 64 << 10, 0})
    ->Args({600000, 4096, 64 << 10, 1})
    ->Args({600000, 4096, 1 << 20, 0})
    ->Args({600000, 4096, 1 << 20, 1});

}  // namespace

BENCHMARK_MAIN();
