/*
 * Converts a peer's AMF0 double to int: NaN becomes 0 and out-of-range values clamp to the int
 * limits.
 */
#include "media/AmfNumber.h"

#include <climits>
#include <cmath>

int amfNumberToInt(double number) {
    if (std::isnan(number)) return 0;
    if (number >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (number <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(number);
}
