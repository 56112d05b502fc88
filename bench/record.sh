#!/usr/bin/env bash
# Times one durable write of the record of intent, the earlier versions' way
# (a temporary file, fsync, rename, folder fsync) against this version's (over
# the older of two slots of a file made once, then one fdatasync), on a file
# system of its own for each type in $FS (default "ext4 xfs"), on a loop
# device with direct I/O when run as root (otherwise in $TMPDIR). $RUNS
# writes each (default 200), interleaved, of records of each size in $BYTES
# (default "2048 65536": a record naming a few files, and one naming a few
# hundred).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

fs_types="${FS:-ext4 xfs}"
runs="${RUNS:-200}"
sizes="${BYTES:-2048 65536}"
program=$(bench_registry record_write)
disk="$work/disk"
mkdir -p "$disk"
loop=
drop_disk() {
  if [ -n "$loop" ]; then
    umount "$disk" 2>/dev/null || umount -l "$disk" || true
    losetup -d "$loop" || true
    loop=
  fi
  rm -f "$work/disk.img"
}
trap 'drop_disk; bench_cleanup' EXIT

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) CPUs"
for type in $fs_types; do
  if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null; then
    drop_disk
    [ "$type" = xfs ] && install_missing xfsprogs
    truncate -s 2G "$work/disk.img"
    "mkfs.$type" -q "$([ "$type" = xfs ] && echo -f || echo -F)" "$work/disk.img" >/dev/null
    loop=$(losetup -f --show --direct-io=on "$work/disk.img")
    mount "$loop" "$disk"
    echo "== $type on $loop (direct I/O: $(cat "/sys/block/${loop#/dev/}/loop/dio"))"
  else
    echo "== not root: $(df --output=fstype "$work" | tail -n1) at $work"
  fi
  for size in $sizes; do
    rm -rf "${disk:?}/prefix" && mkdir -p "$disk/prefix"
    sync -f "$disk/prefix"
    "$program" "$disk/prefix" "$runs" "$size"
  done
done
