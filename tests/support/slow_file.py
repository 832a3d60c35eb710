#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""One file on a FUSE filesystem of the tests' own, whose reads are slow,
fail, or never return: as a network mount that is slow, fails or hangs.

    slow_file.py MOUNTPOINT SOURCE [--rate BYTES_PER_SECOND]
                 [--hang-at OFFSET] [--fail-at OFFSET] [--until-closed FD]

MOUNTPOINT/noise.wav holds SOURCE's bytes. --rate spreads each read over
the time that many bytes a second take; a read that reaches --hang-at
never returns; one that reaches --fail-at fails with EIO. Runs until it is
killed, or until the pipe at FD is closed at its other end: a process
whose read never returns cannot end, nor kill this, and ends only once
this has. Exit code 77 where no FUSE filesystem can be mounted here.
"""

import argparse
import errno
import os
import stat
import sys
import threading
import time

try:
    import fusepy as fuse  # Debian's name for it
except ImportError:
    try:
        import fuse
    except ImportError:
        print("slow_file.py: no fusepy (python3-fusepy)", file=sys.stderr)
        sys.exit(77)

NAME = "noise.wav"


class SlowFile(fuse.Operations):
    def __init__(self, data, rate, hang_at, fail_at):
        self.data = data
        self.rate = rate
        self.hang_at = hang_at
        self.fail_at = fail_at
        self.made = time.time()

    def getattr(self, path, fh=None):
        times = dict(st_atime=self.made, st_mtime=self.made, st_ctime=self.made)
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, **times)
        if path == "/" + NAME:
            return dict(st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=len(self.data), **times)
        raise fuse.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", NAME]

    def open(self, path, flags):
        if path != "/" + NAME:
            raise fuse.FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        end = min(offset + size, len(self.data))
        if self.hang_at is not None and end > self.hang_at:
            threading.Event().wait()
        if self.fail_at is not None and end > self.fail_at:
            raise fuse.FuseOSError(errno.EIO)
        if self.rate:
            time.sleep(max(end - offset, 0) / self.rate)
        return self.data[offset:end]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mountpoint")
    parser.add_argument("source")
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--hang-at", type=int)
    parser.add_argument("--fail-at", type=int)
    parser.add_argument("--until-closed", type=int)
    args = parser.parse_args()
    if args.until_closed is not None:
        def watch():
            while os.read(args.until_closed, 1):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    with open(args.source, "rb") as source:
        data = source.read()
    try:
        # direct_io: every read reaches us, none is answered from the cache.
        fuse.FUSE(SlowFile(data, args.rate, args.hang_at, args.fail_at), args.mountpoint,
                  foreground=True, ro=True, direct_io=True)
    except RuntimeError as error:
        print(f"slow_file.py: cannot mount here: {error}", file=sys.stderr)
        sys.exit(77)


if __name__ == "__main__":
    main()
