#!/usr/bin/python3
"""A one-directory file system in memory that knows what would survive a power cut.

Every file keeps two contents: what a reader sees now, and what is on "disk"
(made so by fsync of the file). The directory keeps two tables of names: the
names now, and the names on disk (made so by fsync of the directory): a
create, rename or unlink not followed by a sync of the directory is undone by
a power cut. After each change the file system appends to the images file
every state the disk could be in if the power went right then: each file
named on disk holds its synced content, or (when it has unsynced changes)
its current content, or, when the change only appended, its synced content
plus half of what was appended (a torn write).

The file ".ops" in the root is not part of the file system's contents: its
size is the number of changes made so far, so that a program working here
can tell which of its steps had ended by which change.

    power_cut_fs.py MOUNTPOINT IMAGES-FILE [--seed NAME=FILE ...]

Runs in the foreground until unmounted. Seeded files are on disk from the
start. Each line of IMAGES-FILE is a JSON object
{"op": N, "files": {"name": "base64 content", ...}}.
"""

import base64
import errno
import itertools
import json
import os
import stat
import sys
import threading
import time

import fusepy

OPS_NAME = "/.ops"


class File:
    def __init__(self, data=b""):
        self.data = bytearray(data)
        self.synced = bytes(data)


class PowerCutFs:
    def __init__(self, images_path, seeds):
        self.lock = threading.Lock()
        self.files = {}  # inode number -> File
        self.names = {}  # name -> inode number, as a reader sees them now
        self.synced_names = {}  # name -> inode number, as on disk
        self.next_ino = 1
        self.ops = 0
        self.handles = {}  # handle -> (inode number, open flags)
        self.next_fh = 1
        self.images = open(images_path, "w", encoding="ascii")
        for name, content in seeds:
            ino = self._new_file(content)
            self.names[name] = ino
            self.synced_names[name] = ino
        self._changed()

    # ---- what a power cut would leave

    def _new_file(self, content=b""):
        ino = self.next_ino
        self.next_ino += 1
        self.files[ino] = File(content)
        return ino

    def _variants(self, f):
        now = bytes(f.data)
        if now == f.synced:
            return [now]
        out = [f.synced, now]
        if now.startswith(f.synced) and len(now) - len(f.synced) > 1:
            out.append(now[: len(f.synced) + (len(now) - len(f.synced)) // 2])
        return out

    def _changed(self):
        """Records the disk states possible at this point, then counts the change."""
        names = sorted(self.synced_names)
        choices = [self._variants(self.files[self.synced_names[n]]) for n in names]
        for combo in itertools.product(*choices):
            files = {
                n[1:]: base64.b64encode(c).decode("ascii") for n, c in zip(names, combo)
            }
            self.images.write(json.dumps({"op": self.ops, "files": files}) + "\n")
        self.images.flush()
        self.ops += 1

    # ---- the file system's operations

    def __call__(self, op, *args):
        method = getattr(self, op, None)
        if method is None:
            raise fusepy.FuseOSError(errno.ENOSYS)
        return method(*args)

    def init(self, path):
        return None

    def destroy(self, path):
        with self.lock:
            self.images.close()

    def _ino(self, path):
        ino = self.names.get(path)
        if ino is None:
            raise fusepy.FuseOSError(errno.ENOENT)
        return ino

    def getattr(self, path, fh=None):
        now = time.time()
        base = {"st_uid": os.getuid(), "st_gid": os.getgid(), "st_atime": now,
                "st_mtime": now, "st_ctime": now}
        with self.lock:
            if path == "/":
                return dict(base, st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ino=1)
            if path == OPS_NAME:
                return dict(base, st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=self.ops)
            ino = self._ino(path)
            return dict(base, st_mode=stat.S_IFREG | 0o644, st_nlink=1,
                        st_size=len(self.files[ino].data), st_ino=ino + 1)

    def readdir(self, path, fh):
        with self.lock:
            return [".", ".."] + [n[1:] for n in self.names]

    def opendir(self, path):
        return 0

    def releasedir(self, path, fh):
        return 0

    def fsyncdir(self, path, datasync, fh):
        with self.lock:
            self.synced_names = dict(self.names)
            self._changed()
        return 0

    def _handle(self, ino, flags):
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = (ino, flags)
        return fh

    def create(self, path, mode, fi=None):
        with self.lock:
            ino = self.names.get(path)
            if ino is None:
                ino = self._new_file()
                self.names[path] = ino
            else:
                self.files[ino].data.clear()
            self._changed()
            return self._handle(ino, os.O_WRONLY)

    def open(self, path, flags):
        with self.lock:
            if path == OPS_NAME:
                raise fusepy.FuseOSError(errno.EACCES)
            ino = self._ino(path)
            if flags & os.O_TRUNC:
                self.files[ino].data.clear()
                self._changed()
            return self._handle(ino, flags)

    def read(self, path, size, offset, fh):
        with self.lock:
            ino, _ = self.handles[fh]
            return bytes(self.files[ino].data[offset:offset + size])

    def write(self, path, data, offset, fh):
        with self.lock:
            ino, flags = self.handles[fh]
            f = self.files[ino]
            if flags & os.O_APPEND:
                offset = len(f.data)
            if offset > len(f.data):
                f.data.extend(b"\0" * (offset - len(f.data)))
            f.data[offset:offset + len(data)] = data
            self._changed()
            return len(data)

    def truncate(self, path, length, fh=None):
        with self.lock:
            ino = self.handles[fh][0] if fh is not None else self._ino(path)
            f = self.files[ino]
            if length < len(f.data):
                del f.data[length:]
            else:
                f.data.extend(b"\0" * (length - len(f.data)))
            self._changed()
        return 0

    def fsync(self, path, datasync, fh):
        with self.lock:
            ino, _ = self.handles[fh]
            f = self.files[ino]
            f.synced = bytes(f.data)
            self._changed()
        return 0

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        with self.lock:
            self.handles.pop(fh, None)
        return 0

    def unlink(self, path):
        with self.lock:
            self._ino(path)
            del self.names[path]
            self._changed()
        return 0

    def rename(self, old, new):
        with self.lock:
            ino = self._ino(old)
            del self.names[old]
            self.names[new] = ino
            self._changed()
        return 0

    def chmod(self, path, mode):
        return 0

    def chown(self, path, uid, gid):
        return 0

    def utimens(self, path, times=None):
        return 0

    def statfs(self, path):
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": 1 << 20, "f_bfree": 1 << 19,
                "f_bavail": 1 << 19, "f_files": 1 << 16, "f_ffree": 1 << 15, "f_namemax": 255}


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    mountpoint, images = argv[1], argv[2]
    seeds = []
    rest = argv[3:]
    while rest:
        if rest[0] != "--seed" or len(rest) < 2:
            print(__doc__, file=sys.stderr)
            return 2
        name, path = rest[1].split("=", 1)
        with open(path, "rb") as f:
            seeds.append(("/" + name, f.read()))
        rest = rest[2:]
    fs = PowerCutFs(images, seeds)
    # No caching anywhere: every read, write and stat reaches the model, and
    # the kernel keeps no attribute that could hide a change.
    fusepy.FUSE(fs, mountpoint, foreground=True, nothreads=True, direct_io=True,
                attr_timeout=0, entry_timeout=0, negative_timeout=0, default_permissions=True,
                no_remote_lock=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
