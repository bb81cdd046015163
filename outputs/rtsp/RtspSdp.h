#pragma once

#include <string>

struct RtpMediaSetup;

// The SDP of a live channel or a file: the session part (with its o= line, which the format requires),
// the range ("npt=0-" and, for a file, its duration in seconds), an audio part (AAC-hbr with the
// stream's own configuration and channel count, MP3, or G.711 mu-law) and an H.264 video part with the
// parameter sets, each with its control name "audio" or "video".
// `durationSeconds` below 0 means a live stream without end.
std::string buildRtspSdp(const RtpMediaSetup& setup, double durationSeconds, const std::string& serverAddress);
