#pragma once

#include "files/DataOutputStream.h"

#include <memory>
#include <string>

class File64;

// The file sink of the MP4 rewriting code: the bytes go into a new file.
class MP4Writer : public DataOutputStream {
public:
    // Creates the file (an existing one is emptied); on failure logs "Open mp4 file for writing error"
    // and the writer has no file.
    explicit MP4Writer(const std::string& path);
    ~MP4Writer() override;
    MP4Writer(const MP4Writer&) = delete;
    MP4Writer& operator=(const MP4Writer&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // `length` when every byte went into the file; -1 when not, or without a file.
    int write(const void* bytes, int length) override;
    // False without a file or when closing fails.
    [[nodiscard]] bool close();

private:
    std::unique_ptr<File64> file_;
};
