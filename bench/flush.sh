#!/usr/bin/env bash
# Times what the install's flush costs, from a loopback registry. Run as
# root, every install goes to a file system of its own on a loop device with
# direct I/O (a disk whose unwritten data is only what is written there, and
# whose flushes wait for no page cache of the host's), once for each type in
# $FS (default "ext4 xfs"); otherwise to $TMPDIR. Another process's data is
# left unwritten by a writer of each kind in $WRITERS (default all three):
#  new      a fresh file (every block still to be placed);
#  inplace  over a file of that size already on disk (a database, a VM
#           image: `dd conv=notrunc`);
#  prealloc into blocks reserved by `fallocate` and never written.
# The parts, in the order they run (PARTS picks some, by name; cpu and tmpfs
# run with the first file system only):
#  other   beside ~$OTHER_MB MB (default 150) of another process's data left
#          unwritten on a different file system (the scratch folder's), by
#          the new and the in-place writer: a package of $MANY files
#          (default 10,000; 100 per folder), and the package placing
#          $PLACED files (default 1,000) into the workspace (goal: within
#          1.2x of the earlier build).
#  apart   beside another process's data on another disk (a second loop
#          device with direct I/O, of the same type): ~$APART_MB MB
#          (default 80) left unwritten by the new writer, a one-file
#          install and the 1,000-file package (goal: within 1.1x of the
#          earlier build); $WRITER_MB MB rewritten in place there, a
#          package of $MANY files and the package placing $PLACED files
#          (goal: within 1.25x).
#  cpu     the CPU of the 1,000-file package on a tmpfs with the per-entry
#          road forced, against the whole-file-system road (which flushes
#          nothing per file there) plus opening and flushing the same files
#          one by one without threads (goal: within 1.2x).
#  small   a one-file package into a fresh prefix, alone and right after
#          another process wrote $WRITER_MB MB (default 2,048) to the same
#          file system without syncing it, by each writer (goal: the writer
#          adds under 0.1 s, median, p75 under 0.2 s); and the install of what
#          is already installed beside that writer (nothing to change,
#          nothing flushed).
#  same    the package of $SAME_FILES files (default 1,000; 100 per folder)
#          and the 1,000 placed files beside each
#          writer on the same file system (goal: within 0.5x of the earlier
#          build).
#  quiet   the package of $SAME_FILES files next to the plain way of making it
#          durable: `curl`, `openssl dgst -sha256`, `tar xzf` and one
#          `sync -f` (goal: within about 1.3x), and the earlier build; then
#          the package placing $PLACED files, beside the earlier build
#          (goal: within 1.05x of it).
#  tmpfs   a package of $TMPFS_FILES unpacked files (default 50,000; 100 per
#          folder) installed on a tmpfs (goal: within 1.1x of the earlier
#          build).
# With a third argument, the program given there is timed side by side in
# every part (an earlier build). Runs take turns, each into a fresh folder;
# prints the medians, and the load average as each part ends.
#   bench/flush.sh [path/to/zuvu-zuzi] [runs] [path/to/earlier/zuvu-zuzi]
#   (default: a release build in build/release, 5 runs)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev curl openssl

exe=$(bench_exe "${1:-}")
runs="${2:-5}"
earlier="${3:+$(realpath "$3")}"
writer_mb="${WRITER_MB:-2048}"
other_mb="${OTHER_MB:-150}"
many_files="${MANY:-10000}"
placed_files="${PLACED:-1000}"
same_files="${SAME_FILES:-1000}"
tmpfs_files="${TMPFS_FILES:-50000}"
apart_mb="${APART_MB:-80}"
parts="${PARTS:-other apart cpu small same quiet tmpfs}"
fs_types="${FS:-ext4 xfs}"
writers="${WRITERS:-new inplace prealloc}"
registry=$(bench_registry fake_registry)
now() { date +%s%N; }
wants() { [[ " $parts " == *" $1 "* ]]; }

# The disk the installs go to: a file system of its own when root can mount
# one (make_disk TYPE), on a loop device with direct I/O.
disk="$work/disk"
mkdir -p "$disk"
loop=
as_root=
if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null; then as_root=1; fi
drop_disk() {
  loop_disk_drop "$loop" "$disk" "$work/disk.img"
  loop=
}
make_disk() {
  drop_disk
  if [ -z "$as_root" ]; then
    echo "not root: installs go to $work itself (no disk of their own; 'other' measures nothing apart)"
    return
  fi
  case "$1" in
    xfs) install_missing xfsprogs ;;
  esac
  loop=$(loop_disk_make "$work/disk.img" "$1" 8G "$disk")
  echo "installs go to a $1 of their own on $loop (direct I/O: $(cat "/sys/block/${loop#/dev/}/loop/dio"));" \
    "others' data to $(df --output=fstype "$work" | tail -n1) at $work"
}
# The other disk, for another process's data: a second loop device of the
# same type (make_apart TYPE), mounted at $apart.
apart="$work/apart"
apart_loop=
drop_apart() {
  loop_disk_drop "$apart_loop" "$apart" "$work/apart.img"
  apart_loop=
}
make_apart() {
  drop_apart
  mkdir -p "$apart"
  apart_loop=$(loop_disk_make "$work/apart.img" "$1" 4G "$apart")
}
memory="$work/memory"
mkdir -p "$memory"
mounted=()
if [ "$(id -u)" = 0 ]; then
  mount -t tmpfs bench "$memory"
  mounted+=("$memory")
fi
unmount_all() {
  drop_apart
  drop_disk
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  bench_cleanup
}
trap unmount_all EXIT

# package NAME FILES [MANIFEST] [PER_FOLDER]: a tarball of package.json
# (MANIFEST, by default a bare one) and FILES small files under files/ (in
# folders of PER_FOLDER when given), its digest in $sha.
package() {
  local src="$work/src-$1"
  rm -rf "$src"
  mkdir -p "$src/files"
  local manifest='{"name": "bench", "version": "1.0.0"}'
  if [ -n "${3:-}" ]; then manifest="$3"; fi
  echo "$manifest" >"$src/package.json"
  local per="${4:-0}" dir="$src/files" i
  for ((i = 0; i < $2; i++)); do
    if [ "$per" -gt 0 ]; then
      dir="$src/files/d$((i / per))"
      [ $((i % per)) -eq 0 ] && mkdir -p "$dir"
    fi
    printf 'file %d\n%0512d\n' "$i" 0 >"$dir/f$i.txt"
  done
  tar czf "$work/$1.tgz" -C "$src" .
  rm -rf "$src"
  sha=$(openssl dgst -sha256 -r "$work/$1.tgz" | cut -d' ' -f1)
}

# serve NAME: the registry answers with that package (the last one stops).
serve() {
  if [ -n "$server_pid" ]; then kill "$server_pid" && wait "$server_pid" 2>/dev/null || true; fi
  rm -f "$work/port"
  start_registry "$registry" install "$work/$1.tgz" "$sha"
}

# timed_install PROGRAM PREFIX [CWD]: one install (from CWD, default the
# disk, where placed files go); its wall-clock ns in $took, its CPU ms in $cpu.
timed_install() {
  local start cpu_before
  cpu_before=$(child_cpu_ms)
  start=$(now)
  (cd "${3:-$disk}" && VORLPKG_PREFIX="$2" "$1" pkg install bench --allow-unsigned --json >"$work/out.json")
  took=$(($(now) - start))
  cpu=$(($(child_cpu_ms) - cpu_before))
  if ! grep -Eq '"count": ?1' "$work/out.json"; then
    echo "bench/flush.sh: the install failed:" >&2
    cat "$work/out.json" >&2
    exit 1
  fi
}

# Data another process wrote and left for the kernel to write out: MB
# megabytes into FILE.
leave_unwritten() { dd if=/dev/zero of="$2" bs=1M count="$1" status=none; }

# make_room KIND MB FILE: FILE made ready, before the disk is synced, for the
# writer of KIND (new: none; inplace: MB megabytes on disk, kept between
# runs; prealloc: MB megabytes reserved and never written).
make_room() {
  case "$1" in
    new) rm -f "$3" ;;
    inplace)
      if [ "$(stat -c %s "$3" 2>/dev/null || echo 0)" != $(($2 << 20)) ]; then
        rm -f "$3"
        leave_unwritten "$2" "$3"
      fi
      ;;
    prealloc)
      rm -f "$3"
      fallocate -l "$(($2 << 20))" "$3"
      ;;
  esac
}
# write_as KIND MB FILE: the writer of KIND leaves MB megabytes unwritten in
# FILE (made ready by make_room and synced).
write_as() {
  case "$1" in
    new) leave_unwritten "$2" "$3" ;;
    *) dd if=/dev/zero of="$3" bs=1M count="$2" conv=notrunc status=none ;;
  esac
}

# fresh: the disk without earlier runs' prefixes, its data on the device.
fresh() {
  rm -rf "$disk/prefix" "$disk/placed"
  sync -f "$disk"
}

# stats NAME VALUES...: "NAME: median X ms, p75 Y ms" of ns values.
stats() {
  local name="$1"
  shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    p = v[int((NR * 3 + 3) / 4)]
    printf "%s: median %.1f ms, p75 %.1f ms\n", name, m / 1e6, p / 1e6 }'
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# side_by_side LABEL PREP: runs PREP then an install of ours, then PREP and
# the earlier build's, $runs times; prints the medians and their ratio.
side_by_side() {
  local label="$1" prep="$2" ours=() before=() i
  for i in $(seq "$runs"); do
    $prep
    timed_install "$exe" "$disk/prefix"
    ours+=("$took")
    if [ -n "$earlier" ]; then
      $prep
      timed_install "$earlier" "$disk/prefix"
      before+=("$took")
    fi
  done
  stats "$label, zuvu-zuzi" "${ours[@]}"
  if [ -n "$earlier" ]; then
    stats "$label, earlier" "${before[@]}"
    echo "$label: ratio of medians zuvu-zuzi / earlier = $(awk -v a="$(median "${ours[@]}")" -v b="$(median "${before[@]}")" 'BEGIN { printf "%.2f", a / b }')"
  fi
  echo "  (load average $(load_average))"
}

# beside_other KIND / beside_writer KIND: a fresh disk and the writer of KIND
# leaving its data unwritten on another file system / on the same one.
beside_other() {
  fresh
  make_room "$1" "$other_mb" "$work/others"
  sync -f "$work"
  write_as "$1" "$other_mb" "$work/others"
}
beside_writer() {
  fresh
  make_room "$1" "$writer_mb" "$disk/others"
  sync -f "$disk"
  write_as "$1" "$writer_mb" "$disk/others"
}

# beside_apart KIND MB: a fresh disk and the writer of KIND leaving MB
# megabytes unwritten on the other disk.
beside_apart() {
  fresh
  make_room "$1" "$2" "$apart/others"
  sync -f "$apart"
  write_as "$1" "$2" "$apart/others"
}
apart_new() { beside_apart new "$apart_mb"; }
apart_inplace() { beside_apart inplace "$writer_mb"; }

run_parts() {
local fs_type="$1" first="$2" kind
if wants other; then
  package many "$many_files" "" 100
  serve many
  for kind in new inplace; do
    side_by_side "$fs_type: $many_files-file package, $other_mb MB unwritten on another disk ($kind)" "beside_other $kind"
  done
  package placing "$placed_files" \
    '{"name": "bench", "version": "1.0.0", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}}'
  serve placing
  for kind in new inplace; do
    side_by_side "$fs_type: placing $placed_files files, $other_mb MB unwritten on another disk ($kind)" \
      "beside_other $kind"
  done
  rm -f "$work/others"
fi

if [ -n "$as_root" ] && wants apart; then
  make_apart "$fs_type"
  package small 0
  serve small
  side_by_side "$fs_type: one-file install, $apart_mb MB of new data unwritten on another disk" apart_new
  package thousand 1000 "" 100
  serve thousand
  side_by_side "$fs_type: 1,000-file package, $apart_mb MB of new data unwritten on another disk" apart_new
  package many "$many_files" "" 100
  serve many
  side_by_side "$fs_type: $many_files-file package, $writer_mb MB rewritten in place on another disk" apart_inplace
  package placing "$placed_files" \
    '{"name": "bench", "version": "1.0.0", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}}'
  serve placing
  side_by_side "$fs_type: placing $placed_files files, $writer_mb MB rewritten in place on another disk" apart_inplace
  drop_apart
fi

if [ -n "$first" ] && wants cpu; then
  package thousand 1000 "" 100
  serve thousand
  flush_each="$(bench_registry flush_each)"
  each=() whole=() by_hand=()
  for i in $(seq "$runs"); do
    rm -rf "$memory/prefix"
    ZUVU_TEST_SWITCH=flush-each-entry timed_install "$exe" "$memory/prefix" "$memory"
    each+=("$cpu")
    rm -rf "$memory/prefix"
    ZUVU_TEST_SWITCH=flush-whole-file-system timed_install "$exe" "$memory/prefix" "$memory"
    whole+=("$cpu")
    cpu_before=$(child_cpu_ms)
    "$flush_each" "$memory/prefix"
    by_hand+=($(($(child_cpu_ms) - cpu_before)))
  done
  awk -v e="$(median "${each[@]}")" -v w="$(median "${whole[@]}")" -v h="$(median "${by_hand[@]}")" 'BEGIN {
    printf "1,000-file package on tmpfs, CPU (median ms): per-entry road %d; whole road %d + one by one %d = %d; ratio %.2f\n",
      e, w, h, w + h, e / (w + h) }'
  echo "  (load average $(load_average))"
fi

if wants small; then
  package small 0
  serve small
  for kind in $writers; do
    alone=() beside=() noop=() syncfs=()
    for i in $(seq "$runs"); do
      fresh
      timed_install "$exe" "$disk/prefix"
      alone+=("$took")
      beside_writer "$kind"
      timed_install "$exe" "$disk/prefix"
      beside+=("$took")
      timed_install "$exe" "$disk/prefix"
      noop+=("$took")
      # What the flush of the whole file system, the install's earlier way,
      # waits for beside the same writer.
      beside_writer "$kind"
      start=$(now)
      sync -f "$disk"
      syncfs+=($(($(now) - start)))
    done
    rm -f "$disk/others"
    stats "$fs_type: one-file install alone" "${alone[@]}"
    stats "$fs_type: one-file install beside a writer ($kind) that left $writer_mb MB unsynced on the same disk" \
      "${beside[@]}"
    deltas=()
    for i in "${!alone[@]}"; do deltas+=($((beside[i] - alone[i]))); done
    stats "$fs_type: what the writer ($kind) adds" "${deltas[@]}"
    stats "$fs_type: install of what is installed, beside that writer" "${noop[@]}"
    stats "$fs_type: sync -f of the file system beside that writer (the earlier flush)" "${syncfs[@]}"
    echo "  (load average $(load_average))"
  done
fi

if wants same; then
  package same "$same_files" "" 100
  serve same
  for kind in $writers; do
    side_by_side "$fs_type: $same_files-file package beside $writer_mb MB unwritten on the same disk ($kind)" \
      "beside_writer $kind"
  done
  package placing "$placed_files" \
    '{"name": "bench", "version": "1.0.0", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}}'
  serve placing
  for kind in $writers; do
    side_by_side "$fs_type: placing $placed_files files beside $writer_mb MB unwritten on the same disk ($kind)" \
      "beside_writer $kind"
  done
  rm -f "$disk/others"
fi

if wants quiet; then
  package same "$same_files" "" 100
  serve same
  ours=() ref=()
  for i in $(seq "$runs"); do
    fresh
    timed_install "$exe" "$disk/prefix"
    ours+=("$took")
    rm -rf "$disk/ref"
    mkdir -p "$disk/ref/out"
    start=$(now)
    curl -s -o "$disk/ref/pkg.tgz" "$url/dl/pkg.tgz"
    openssl dgst -sha256 "$disk/ref/pkg.tgz" >/dev/null
    tar xzf "$disk/ref/pkg.tgz" -C "$disk/ref/out"
    sync -f "$disk/ref/out"
    ref+=($(($(now) - start)))
  done
  stats "$fs_type: quiet $same_files-file install" "${ours[@]}"
  stats "curl + openssl dgst + tar xzf + sync -f" "${ref[@]}"
  echo "ratio of medians = $(awk -v a="$(median "${ours[@]}")" -v b="$(median "${ref[@]}")" 'BEGIN { printf "%.2f", a / b }')"
  side_by_side "$fs_type: quiet $same_files-file install" fresh
  package placing "$placed_files" \
    '{"name": "bench", "version": "1.0.0", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}}'
  serve placing
  side_by_side "$fs_type: quiet, placing $placed_files files" fresh
fi

if [ -n "$first" ] && wants tmpfs; then
  package huge "$tmpfs_files" "" 100
  serve huge
  on_tmpfs() { rm -rf "$memory/prefix"; }
  saved_disk="$disk"
  disk="$memory"
  side_by_side "$tmpfs_files unpacked files on tmpfs" on_tmpfs
  disk="$saved_disk"
fi
}

first=1
for fs_type in $fs_types; do
  make_disk "$fs_type"
  run_parts "$fs_type" "$first"
  first=
  [ -n "$as_root" ] || break
done
