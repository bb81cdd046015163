#pragma once

#include "relay/FFmpegPointers.h"

#include <functional>

// The one way the transfer program's decoders and encoders open an FFmpeg codec: find the codec for the
// id, make the context when there is none yet, let the caller set it up, open it. A failure to find or
// to open the codec is logged once, naming what was being opened ("no video decoder for h264", "the
// aac audio encoder cannot be opened: ...").
enum class CodecRole { kDecoder, kEncoder };

// `configure` sets up the context before it is opened; `made` tells whether this call made it (a
// decoder's context taken from an input stream's parameters comes set up) and false from `configure`
// gives up. False on any failure; a context that would not open is dropped.
[[nodiscard]] bool openCodecContext(ffmpeg::CodecContext& context, AVCodecID codecId, AVMediaType media,
                                    CodecRole role,
                                    const std::function<bool(AVCodecContext& context, bool made)>& configure);
