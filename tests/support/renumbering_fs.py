#!/usr/bin/python3
# A passthrough FUSE file system that gives a file another inode number at
# every look (as some user-space drivers and caching network mounts do), for
# the tests of what the program makes on such a file system.
#
#   renumbering_fs.py FROM AT    (returns once mounted; serves until unmounted)
import errno
import itertools
import os
import sys
import threading

import fusepy

FIELDS = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime", "st_ctime", "st_blocks",
          "st_blksize", "st_atime_ns", "st_mtime_ns", "st_ctime_ns")


class Renumbering(fusepy.Operations):
    use_ns = True

    def __init__(self, root):
        self.root = root
        self.numbers = itertools.count(1000)
        self.guard = threading.Lock()

    def real(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def __call__(self, op, *args):
        try:
            return super().__call__(op, *args)
        except OSError as e:
            raise fusepy.FuseOSError(e.errno or errno.EIO)

    def attributes(self, st):
        out = {k: getattr(st, k) for k in FIELDS if hasattr(st, k)}
        for k in ("st_atime", "st_mtime", "st_ctime"):
            out[k] = getattr(st, k + "_ns")
            del out[k + "_ns"]
        with self.guard:
            out["st_ino"] = next(self.numbers)
        return out

    def getattr(self, path, fh=None):
        if fh is not None:
            return self.attributes(os.fstat(fh))
        return self.attributes(os.lstat(self.real(path)))

    def access(self, path, mode):
        if not os.access(self.real(path), mode, follow_symlinks=False):
            raise fusepy.FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode, follow_symlinks=False)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid, follow_symlinks=False)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def open(self, path, flags):
        return os.open(self.real(path), flags & ~os.O_CREAT)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.real(path), length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)

    def fsyncdir(self, path, datasync, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def link(self, target, source):
        os.link(self.real(source), self.real(target))

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                                            "f_files", "f_flag", "f_frsize", "f_namemax")}

    def utimens(self, path, times=None):
        os.utime(self.real(path), ns=times, follow_symlinks=False)


if __name__ == "__main__":
    source, at = sys.argv[1], sys.argv[2]
    # No cache of names or attributes: the kernel asks again at each look,
    # and takes each answer's number.
    fusepy.FUSE(Renumbering(os.path.realpath(source)), at, use_ino=True, allow_other=True, foreground=False,
                default_permissions=True, subtype="renumbering", fsname="renumbering", attr_timeout=0,
                entry_timeout=0, negative_timeout=0)
