#!/usr/bin/env bash
# Times an upgrade that keeps every delivery's old bytes: a package placing
# $PLACED files (default 100) into the workspace and delivering $SKILLS
# skill folders (default 10) of $PER_SKILL files each (default 6), mirrored
# to both agents, upgraded from 1.0.0 to 2.0.0 (every file changes). Run as
# root, everything goes to an ext4 of its own on a direct-I/O loop device; otherwise to
# $TMPDIR. Prints the medians, the flush calls of one traced upgrade (when
# strace is there), and with a third argument the same for an earlier build
# side by side (goal: within 1.1x of it).
#   bench/upgrade.sh [path/to/zuvu-zuzi] [runs] [path/to/earlier/zuvu-zuzi]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev openssl

exe=$(bench_exe "${1:-}")
runs="${2:-5}"
earlier="${3:+$(realpath "$3")}"
placed="${PLACED:-100}"
skills="${SKILLS:-10}"
per_skill="${PER_SKILL:-6}"
registry=$(bench_registry fake_registry)
now() { date +%s%N; }

disk="$work/disk"
mkdir -p "$disk"
mounted=()
loop=
if [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null && command -v losetup >/dev/null; then
  truncate -s 2G "$work/disk.img"
  mkfs.ext4 -q -F "$work/disk.img"
  # With direct I/O, as a disk: a buffered loop device would make every
  # flush wait for the host's page cache instead.
  loop=$(losetup -f --show --direct-io=on "$work/disk.img")
  mount "$loop" "$disk"
  mounted+=("$disk")
fi
unmount_all() {
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  bench_cleanup
}
trap unmount_all EXIT

serve() {
  serve_package "$1"
  # Each run's home lies on the disk too (the agents' skills and settings).
  export HOME="$disk/home" XDG_CONFIG_HOME="$disk/home/.config"
}

# upgrade PROGRAM [TRACE]: installs 1.0.0 afresh, then times the upgrade to
# 2.0.0 (ns in $took); with TRACE, the upgrade runs under strace into TRACE.
upgrade() {
  rm -rf "$disk/home" "$disk/prefix" "$disk/placed"
  mkdir -p "$disk/home"
  serve 1.0.0
  (cd "$disk" && VORLPKG_PREFIX="$disk/prefix" "$1" pkg install bench --allow-unsigned --json >"$work/out.json")
  serve 2.0.0
  sync -f "$disk"
  local start
  start=$(now)
  if [ -n "${2:-}" ]; then
    (cd "$disk" && VORLPKG_PREFIX="$disk/prefix" strace -f -qq -c -o "$2" -e trace=fsync,fdatasync,syncfs \
      "$1" pkg install bench --allow-unsigned --json >"$work/out.json")
  else
    (cd "$disk" && VORLPKG_PREFIX="$disk/prefix" "$1" pkg install bench --allow-unsigned --json >"$work/out.json")
  fi
  took=$(($(now) - start))
  grep -q '"2.0.0"' "$disk/prefix/.installed.json" || {
    echo "bench/upgrade.sh: the upgrade failed:" >&2
    cat "$work/out.json" >&2
    exit 1
  }
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

delivering_package 1.0.0
delivering_package 2.0.0
ours=() before=()
for i in $(seq "$runs"); do
  upgrade "$exe"
  ours+=("$took")
  if [ -n "$earlier" ]; then
    upgrade "$earlier"
    before+=("$took")
  fi
done
label="upgrade of $placed placed files and $skills skills of $per_skill files"
echo "$label, zuvu-zuzi: median $(awk -v m="$(median "${ours[@]}")" 'BEGIN { printf "%.1f", m / 1e6 }') ms"
if [ -n "$earlier" ]; then
  echo "$label, earlier: median $(awk -v m="$(median "${before[@]}")" 'BEGIN { printf "%.1f", m / 1e6 }') ms"
  echo "ratio of medians zuvu-zuzi / earlier = $(awk -v a="$(median "${ours[@]}")" -v b="$(median "${before[@]}")" 'BEGIN { printf "%.2f", a / b }')"
fi
if command -v strace >/dev/null; then
  for side in "$exe" ${earlier:+"$earlier"}; do
    upgrade "$side" "$work/calls"
    echo "flush calls of one upgrade by $side:"
    grep -E 'fsync|fdatasync|syncfs' "$work/calls" | awk '{ print "  " $NF ": " $4 }'
  done
fi
echo "(load average $(load_average))"
