#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""One file on a FUSE filesystem of the tests' own, whose reads are slow,
fail, or never return: as a network mount that is slow, fails or hangs.

    slow_file.py MOUNTPOINT SOURCE [--rate BYTES_PER_SECOND]
                 [--hang-at OFFSET] [--fail-at OFFSET] [--until-closed FD]

MOUNTPOINT/noise.wav holds SOURCE's bytes. --rate spreads each read over
the time that many bytes a second take; a read from --hang-at on never
returns; one from --fail-at on fails with EIO (one that reaches either
gives what lies before it, as a short read). Runs until it is killed, or
until the pipe at FD is closed at its other end: a process whose read
never returns cannot end, nor kill this, and ends only once this has.
Exit code 77 where no FUSE filesystem can be mounted here.

Written for pyfuse3 (python3-pyfuse3), which runs every request as a trio
task: a read that hangs waits on a trio sleep that never ends, and the
other requests, the pipe and signals are still seen to meanwhile.
"""

import argparse
import errno
import os
import signal
import stat
import sys
import time

try:
    import pyfuse3
    import trio
except ImportError:
    print("slow_file.py: no pyfuse3 (python3-pyfuse3)", file=sys.stderr)
    sys.exit(77)

NAME = b"noise.wav"
FILE_INODE = pyfuse3.ROOT_INODE + 1


class SlowFile(pyfuse3.Operations):
    def __init__(self, data, rate, hang_at, fail_at):
        super().__init__()
        self.data = data
        self.rate = rate
        self.hang_at = hang_at
        self.fail_at = fail_at
        self.made = time.time_ns()

    def attributes(self, inode):
        attr = pyfuse3.EntryAttributes()
        attr.st_ino = inode
        if inode == pyfuse3.ROOT_INODE:
            attr.st_mode = stat.S_IFDIR | 0o755
            attr.st_nlink = 2
        elif inode == FILE_INODE:
            attr.st_mode = stat.S_IFREG | 0o444
            attr.st_nlink = 1
            attr.st_size = len(self.data)
        else:
            raise pyfuse3.FUSEError(errno.ENOENT)
        attr.st_uid = os.getuid()
        attr.st_gid = os.getgid()
        attr.st_atime_ns = attr.st_mtime_ns = attr.st_ctime_ns = self.made
        return attr

    async def getattr(self, inode, ctx):
        return self.attributes(inode)

    async def lookup(self, parent_inode, name, ctx):
        if parent_inode == pyfuse3.ROOT_INODE and name == NAME:
            return self.attributes(FILE_INODE)
        if name == b".":
            return self.attributes(parent_inode)
        if name == b".." and parent_inode == pyfuse3.ROOT_INODE:
            return self.attributes(pyfuse3.ROOT_INODE)
        raise pyfuse3.FUSEError(errno.ENOENT)

    async def opendir(self, inode, ctx):
        if inode != pyfuse3.ROOT_INODE:
            raise pyfuse3.FUSEError(errno.ENOTDIR)
        return inode

    async def readdir(self, fh, start_id, token):
        # start_id is the next_id of the last entry the kernel took.
        entries = [(b".", pyfuse3.ROOT_INODE), (b"..", pyfuse3.ROOT_INODE), (NAME, FILE_INODE)]
        for index in range(start_id, len(entries)):
            name, inode = entries[index]
            if not pyfuse3.readdir_reply(token, name, self.attributes(inode), index + 1):
                return

    async def releasedir(self, fh):
        pass

    async def open(self, inode, flags, ctx):
        if inode != FILE_INODE:
            raise pyfuse3.FUSEError(errno.EISDIR if inode == pyfuse3.ROOT_INODE else errno.ENOENT)
        # direct_io: every read reaches us, none is answered from the cache.
        return pyfuse3.FileInfo(fh=inode, direct_io=True)

    async def read(self, fh, off, size):
        end = min(off + size, len(self.data))
        # The first of the two points that the read reaches decides: what
        # lies before it comes back as a short read, and the reader's next
        # read, which starts there, hangs or fails. Served whole, that read
        # would stand or fall on how much the kernel asks for at once
        # (128 KiB under libfuse 2, up to 1 MiB under libfuse 3).
        points = [(at, hang) for at, hang in ((self.hang_at, True), (self.fail_at, False))
                  if at is not None and end > at]
        if points:
            at, hang = min(points)
            if off >= at:
                if hang:
                    await trio.sleep_forever()
                raise pyfuse3.FUSEError(errno.EIO)
            end = at
        if self.rate:
            await trio.sleep(max(end - off, 0) / self.rate)
        return self.data[off:end]

    async def release(self, fh):
        pass


def unmount_and_exit(code):
    # Closing the connection first fails any read still waiting, so that
    # the unmount cannot wait on it; os._exit because a read that hangs is
    # a trio task that would never let trio.run return.
    try:
        pyfuse3.close(unmount=True)
    finally:
        os._exit(code)


async def until_closed(fd):
    while True:
        await trio.lowlevel.wait_readable(fd)
        if not os.read(fd, 4096):
            unmount_and_exit(0)


async def until_signalled():
    with trio.open_signal_receiver(signal.SIGTERM, signal.SIGINT, signal.SIGHUP) as signals:
        async for number in signals:
            try:
                pyfuse3.close(unmount=True)
            finally:
                # Ended as the signal would have ended it.
                signal.signal(number, signal.SIG_DFL)
                os.kill(os.getpid(), number)
                os._exit(128 + number)


async def serve(until_closed_fd):
    async with trio.open_nursery() as nursery:
        nursery.start_soon(until_signalled)
        if until_closed_fd is not None:
            nursery.start_soon(until_closed, until_closed_fd)
        # Returns once the filesystem was unmounted from outside.
        await pyfuse3.main()
        nursery.cancel_scope.cancel()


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
        os.fstat(args.until_closed)  # fails at once where FD is not open
    with open(args.source, "rb") as source:
        data = source.read()
    options = set(pyfuse3.default_options) | {"fsname=slow_file", "ro"}
    try:
        pyfuse3.init(SlowFile(data, args.rate, args.hang_at, args.fail_at), args.mountpoint,
                     options)
    except RuntimeError as error:
        print(f"slow_file.py: cannot mount here: {error}", file=sys.stderr)
        sys.exit(77)
    try:
        trio.run(serve, args.until_closed)
    finally:
        # Unmounts unless that was done from outside, where it returned.
        pyfuse3.close(unmount=True)


if __name__ == "__main__":
    main()
