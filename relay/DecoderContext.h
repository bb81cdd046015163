#pragma once

#include "relay/FFmpegPointers.h"

// What the audio and video decoders share in making their codec context.

// Makes `context` from an input stream's parameters; FFmpeg's result (negative on failure).
int contextFromParameters(ffmpeg::CodecContext& context, const AVCodecParameters* parameters);

// The settings of a context a decoder makes itself (no input stream): fast decoding, error concealment
// (guess moving vectors and deblock), one thread.
void setDecodingDefaults(AVCodecContext& context);
