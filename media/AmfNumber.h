#pragma once

// AMF0 numbers are doubles; commands use them as ints. The conversion truncates toward zero and
// saturates at the int range, so that a peer's 1e300 or NaN never converts with undefined behaviour.
int amfNumberToInt(double number);
