/*
 * Copies the HLS segment length and window size from the startup settings, raising either one to 1
 * with a warning when it is below 1.
 */
#include "outputs/hls/HlsSettings.h"

#include "common/Log.h"
#include "server/config/ServerStartupInfo.h"

HlsSettings hlsSettingsOf(const ServerStartupInfo& startup) {
    HlsSettings settings;
    settings.durationSeconds = startup.hlsDuration;
    settings.sliceNum = startup.hlsSliceNum;
    if (settings.durationSeconds < 1) {
        logWarn("hls duration %d is below 1 second, 1 is used", settings.durationSeconds);
        settings.durationSeconds = 1;
    }
    if (settings.sliceNum < 1) {
        logWarn("hls slicenum %d is below 1, 1 is used", settings.sliceNum);
        settings.sliceNum = 1;
    }
    return settings;
}
