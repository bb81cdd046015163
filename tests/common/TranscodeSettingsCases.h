#pragma once

// The ten transcoding settings as the readers' table tests see them: a record whose defaults no case
// reads, so that a field written by mistake shows, and the fields by name.
namespace transcodecases {

struct Settings {
    bool vTransfer = true;
    int width = -1;
    int height = -2;
    int frameRate = -3;
    int gop = -4;
    int vBitRate = -5;
    bool aTransfer = true;
    int sampleRate = -6;
    int aBitRate = -7;
    int channel = -8;
};

struct NumberField {
    const char* name;
    int Settings::*field;
};

inline const NumberField kNumbers[] = {
    {"width", &Settings::width},       {"height", &Settings::height},     {"frameRate", &Settings::frameRate},
    {"gop", &Settings::gop},           {"vBitRate", &Settings::vBitRate}, {"sampleRate", &Settings::sampleRate},
    {"aBitRate", &Settings::aBitRate}, {"channel", &Settings::channel},
};

struct FlagField {
    const char* name;
    bool Settings::*field;
};

inline const FlagField kFlags[] = {{"vTransfer", &Settings::vTransfer}, {"aTransfer", &Settings::aTransfer}};

// The other flag than `flag`.
inline const FlagField& otherFlag(const FlagField& flag) { return &flag == &kFlags[0] ? kFlags[1] : kFlags[0]; }

}  // namespace transcodecases
