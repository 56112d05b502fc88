#!/usr/bin/env python3
"""Writes a growth row's package tarball straight from random bytes, as
bench/growth.sh's folder would pack: ./package.json and COUNT files of SIZE
bytes, 100 a folder (./dN/fI.bin). Far quicker than making 50,000 files
first.  growth_tarball.py OUT.tgz COUNT SIZE"""
import io
import os
import sys
import tarfile
import time

out, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
now = int(time.time())


def info(name, kind=tarfile.REGTYPE, length=0, mode=0o644):
    i = tarfile.TarInfo(name)
    i.type, i.size, i.mode, i.mtime = kind, length, mode, now
    return i


with tarfile.open(out, "w:gz", compresslevel=6, format=tarfile.GNU_FORMAT) as tar:
    tar.addfile(info("./", tarfile.DIRTYPE, mode=0o755))
    manifest = b'{"name": "bench", "version": "1.0.0"}\n'
    tar.addfile(info("./package.json", length=len(manifest)), io.BytesIO(manifest))
    for i in range(count):
        if i % 100 == 0:
            tar.addfile(info(f"./d{i // 100}/", tarfile.DIRTYPE, mode=0o755))
        data = os.urandom(size)
        tar.addfile(info(f"./d{i // 100}/f{i}.bin", length=size), io.BytesIO(data))
