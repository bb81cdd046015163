/*
 * Writes into a File64 opened as an output stream; after a failed open there is no file, so every
 * write returns -1 and close returns false.
 */
#include "files/MP4Writer.h"

#include "common/File64.h"
#include "common/Log.h"

MP4Writer::MP4Writer(const std::string& path) : file_(std::make_unique<File64>()) {
    if (!file_->open(path.c_str(), false, false)) {
        logError("Open mp4 file for writing error %s", path.c_str());
        file_.reset();
    }
}

MP4Writer::~MP4Writer() = default;

int MP4Writer::write(const void* bytes, int length) {
    if (!file_ || !file_->write(bytes, length)) return -1;
    return length;
}

bool MP4Writer::close() { return file_ && file_->close(); }
