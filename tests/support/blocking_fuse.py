#!/usr/bin/python3
"""A FUSE file system whose reads do not answer, as a hung network mount's: its files big0.bin to
big15.bin (8 MiB each) list and open at once, and every read waits until the release file exists (or
ten minutes have passed), then answers with bytes 'z'. Each read that begins adds a line to the reads
file, so that a test can tell that the server's reads wait there.

    blocking_fuse.py MOUNT_FOLDER RELEASE_FILE READS_FILE
"""
import errno
import os
import stat
import sys
import threading
import time

import fusepy

FILE_COUNT = 16
FILE_SIZE = 8 << 20
WAIT_LIMIT_S = 600


class BlockingFiles(fusepy.Operations):
    def __init__(self, release_file, reads_file):
        self.release_file = release_file
        self.reads_file = reads_file
        self.lock = threading.Lock()
        self.names = {"big%d.bin" % n for n in range(FILE_COUNT)}
        self.started = time.time()

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, "st_mtime": self.started}
        if path[1:] in self.names:
            return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": FILE_SIZE,
                    "st_mtime": self.started}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", ".."] + sorted(self.names)

    def open(self, path, flags):
        if path[1:] not in self.names:
            raise fusepy.FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        with self.lock:
            with open(self.reads_file, "a") as reads:
                reads.write("%s %d %d\n" % (path, offset, size))
        # A test's stand-in for a server that does not answer: looked at a few times a second.
        deadline = time.time() + WAIT_LIMIT_S
        while not os.path.exists(self.release_file) and time.time() < deadline:
            time.sleep(0.05)
        return b"z" * max(0, min(size, FILE_SIZE - offset))


def main():
    mount_folder, release_file, reads_file = sys.argv[1:4]
    fusepy.FUSE(BlockingFiles(release_file, reads_file), mount_folder, foreground=True, nothreads=False, ro=True)


if __name__ == "__main__":
    main()
