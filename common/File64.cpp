/*
 * Wraps a ShareLockedFile that each open makes anew, remembering the name and errno of the last
 * open. Before the first open, each call returns 0, -1 or false, or does nothing.
 */
#include "common/File64.h"

#include "common/ShareLockedFile.h"

#include <cerrno>

File64::File64() = default;

File64::~File64() = default;

bool File64::open(const char* name, bool forRead, bool append) {
    fileName_ = name == nullptr ? "" : name;
    // The earlier file is closed before a new object takes its place.
    if (file_) file_->close();
    file_ = std::make_unique<ShareLockedFile>();
    // A null name leaves EINVAL as the open's error.
    openError_ = EINVAL;
    if (name == nullptr) return false;
    // Cleared so that a failed open that sets no errno reports EIO, not an error left from an
    // earlier call.
    errno = 0;
    // The third argument is true only for a write that does not append.
    const bool opened = file_->open(fileName_, forRead ? ShareLockedFile::Access::Read : ShareLockedFile::Access::Write,
                                    !forRead && !append);
    openError_ = opened ? 0 : errno != 0 ? errno : EIO;
    // A write open starts at the file's end, so an appending write adds after what is there.
    if (opened && !forRead) file_->seek(0, ShareLockedFile::Origin::End, false);
    return opened;
}

int File64::read(void* buffer, int length) { return file_ ? file_->read(buffer, length) : 0; }

int File64::readAt(uint64_t offset, void* buffer, int length) {
    return file_ ? file_->readAt(offset, buffer, length) : 0;
}

bool File64::write(const void* data, int length) { return file_ && file_->write(data, length); }

int64_t File64::seek(uint64_t offset) { return file_ ? file_->seek(offset, ShareLockedFile::Origin::Begin, true) : -1; }

void File64::skip(uint64_t offset) {
    if (file_) file_->seek(offset, ShareLockedFile::Origin::Current, true);
}

void File64::seekToBegin() {
    if (file_) file_->seek(0, ShareLockedFile::Origin::Begin, true);
}

void File64::seekToEnd() {
    if (file_) file_->seek(0, ShareLockedFile::Origin::End, false);
}

int64_t File64::getPosition() { return file_ ? file_->getPosition() : 0; }

bool File64::truncate(uint64_t length) { return file_ && file_->truncate(length); }

bool File64::close() { return file_ && file_->close(); }
