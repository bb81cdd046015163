/*
 * Maps between AAC sampling indexes and rates with one table scanned in both directions.
 */
#include "relay/AacSampleRates.h"

namespace {

// Index i + 1 is kRates[i].
const int kRates[] = {88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000};
constexpr int kRateCount = sizeof(kRates) / sizeof(kRates[0]);

}  // namespace

int aacIndexToSampleRate(int index) {
    if (index < 1 || index > kRateCount) return 0;
    return kRates[index - 1];
}

int aacSampleRateToIndex(int hertz) {
    // For 44100 Hz the scan stops at i = 3 and returns index 4.
    for (int i = 0; i < kRateCount; ++i) {
        if (kRates[i] == hertz) return i + 1;
    }
    return 0;
}
