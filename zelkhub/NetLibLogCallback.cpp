/*
 * Maps the network library's numeric log levels onto the server's log calls.
 */
#include "zelkhub/NetLibLogCallback.h"

#include "common/Log.h"

void netLibLogCallback(int level, const char* text) {
    // A null text is dropped before its level is looked at.
    if (text == nullptr) {
        return;
    }
    switch (level) {
        case 1:
            logDebugText(text);
            break;
        case 2:
            logInfoText(text);
            break;
        case 3:
            logWarnText(text);
            break;
        case 4:
            logErrorText(text);
            break;
        default:
            break;
    }
}
