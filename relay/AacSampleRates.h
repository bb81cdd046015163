#pragma once

// The AAC sampling-frequency indexes 1 to 9 of ISO/IEC 14496-3 (88200 Hz to 12000 Hz), both directions.
// Any other index gives 0 Hz and any other rate index 0.
int aacIndexToSampleRate(int index);
int aacSampleRateToIndex(int hertz);
