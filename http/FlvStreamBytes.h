#pragma once

#include <cstdint>
#include <string>

class IoBuffer;

// The FLV stream that the HTTP deliveries compose from files: a file header, then tags, each followed
// by its previous-tag-size field, and the decoder configuration side files that let a delivery start
// in the middle of a file.

// Track flags of the FLV header: 4 audio, 1 video.
constexpr uint8_t kFlvAudioAndVideo = 5;
// "FLV", version 1, the track flags, header size 9, then the first previous-tag size 0.
void putFlvStreamHeader(IoBuffer& out, uint8_t trackFlags = kFlvAudioAndVideo);
// The 11-byte tag header: type (8 audio, 9 video, 18 data), u24 body size, the timestamp (24 bits, then
// bits 24-31), stream id 0.
void writeFlvTagHeader(uint8_t* out, int type, uint32_t timestamp, int size);
// One tag: type (8 audio, 9 video, 18 data), u24 body size, the timestamp (24 bits, then bits 24-31),
// stream id 0, the body, then u32 body size + 11. The body is at most 0xFFFFFF bytes.
void putFlvTag(IoBuffer& out, int type, uint32_t timestamp, const uint8_t* body, int size);

// A video tag body that carries AVC (codec id 7 in its first byte's low four bits).
bool isAvcVideoTag(const uint8_t* body, int size);
// An audio tag body that carries AAC (sound format 10 in its first byte's high four bits).
bool isAacAudioTag(const uint8_t* body, int size);

// The side files of an FLV file that a seek reply needs: "<path>.dec" holds the whole body of its first
// video tag when that tag is AVC (the AVC sequence header; empty for another codec), "<path>.adc" the
// whole body of its first AAC sequence-header tag. When "<path>.dec" does not exist yet, both are made
// from the file's first tags (a file without video gets no ".dec"). Each is published in one step, so a
// request that reads it meanwhile finds the whole file or none. Runs on the disk threads; reads the file.
void deriveFlvDecoderSideFiles(const std::string& flvPath);
// The bytes of "<path>.dec"; "" (with the log line "read file error <path>.dec") when it cannot be read.
std::string readFlvDecoderConfig(const std::string& flvPath);
// The bytes of "<path>.adc"; "" when the file has no AAC configuration.
std::string readFlvAudioConfig(const std::string& flvPath);
// The head of a delivery that starts in the middle of a file: the FLV header and, for each
// configuration that is not empty, a tag at time 0 carrying it (video, then audio): a player that
// starts there needs both, an AAC decoder without its configuration guesses the channels wrong.
void putFlvSeekHead(IoBuffer& out, const std::string& videoConfig, const std::string& audioConfig);
