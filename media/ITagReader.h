#pragma once

class Tag;

// The source of media tags that the FLV and MP4 file readers implement.
class ITagReader {
public:
    virtual ~ITagReader() = default;

    // The next tag, owned by the caller, or null at the end of the source.
    virtual Tag* readTag() = 0;
    // Moves to a position at or before the time (milliseconds); returns the time actually reached.
    virtual int seek(int milliseconds) = 0;
};
