#pragma once

#include <memory>
#include <string>

class ClientFiles;

// One play request: what a play-side stream plays (a live stream or a VOD file) and from where.
class PlayItem {
public:
    static constexpr int kVodFile = 1;

    virtual ~PlayItem() = default;

    int type = 0;                  // kVodFile for a file
    std::string name;              // the stream name, or the file name as the client asked for it
    std::string path;              // the full path of the file that a VOD play reads
    int start = 0;                 // as the play request gives it
    int length = 0;                // as the play request gives it
    bool generateMetadata = true;  // false: the FLV reader hands out the file's tags as stored
    // The client whose files the VOD file's reader counts with (ClientFileCharge); null for a reader of the
    // server's own.
    std::shared_ptr<ClientFiles> client;
};
