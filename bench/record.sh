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
  loop_disk_drop "$loop" "$disk" "$work/disk.img"
  loop=
}
trap 'drop_disk; bench_cleanup' EXIT

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) CPUs"
for type in $fs_types; do
  if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null; then
    drop_disk
    [ "$type" = xfs ] && install_missing xfsprogs
    loop=$(loop_disk_make "$work/disk.img" "$type" 2G "$disk")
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
