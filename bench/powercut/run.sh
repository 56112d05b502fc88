#!/usr/bin/env bash
# Power cuts during an upgrade on the per-entry flush road, replayed from a
# record of the disks' writes and flushes. A package placing $PLACED files
# (default 10) and delivering $SKILLS skills (default 2) of $PER_SKILL files
# (default 3) is installed at 1.0.0 on ext4 file systems of their own ($DISKS,
# default 1: home, prefix and workspace on one; 2: the home on one, the
# project, prefix and workspace, on the other), then upgraded to 2.0.0 with
# ZUVU_TEST_SWITCH=flush-each-entry, each on a loop device (direct I/O) over
# a FUSE file (logdev) that logs every write and every fsync of every disk in
# one order. For each fsync of the upgrade, each disk is rebuilt from its
# image before the upgrade and its writes that one of its fsyncs promised by
# then and, in $SUBSETS more rounds (default 2), a random part of its writes
# after that; then e2fsck -fy, mount, and the healing `pkg update` runs. Each
# cut is judged: the update exits 0; every placed file and skill file holds
# the bytes of the version the records name, or a warning names it; no
# `.part` is left; the module folder, both state files and the lock agree;
# no record of intent stays. Prints the cuts replayed and those broken, with
# why. Root only (loop devices, a FUSE mount).
#   bench/powercut/run.sh [path/to/zuvu-zuzi] [max cuts]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev openssl libfuse3-dev fuse3 jq e2fsprogs

if [ "$(id -u)" != 0 ]; then
  echo "bench/powercut/run.sh: needs root (loop devices, a FUSE mount)" >&2
  exit 1
fi
exe=$(bench_exe "${1:-}")
max_cuts="${2:-0}"
placed="${PLACED:-10}"
skills="${SKILLS:-2}"
per_skill="${PER_SKILL:-3}"
subsets="${SUBSETS:-2}"
registry=$(bench_registry fake_registry)
# A sanitized build may be measured too: a leak report is no fault of the disk.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# The stand-in registry signs nothing.
export VORLPKG_ALLOW_UNSIGNED=1
mkdir -p "$root/build/bench"
for tool in logdev replay; do
  bin="$root/build/bench/$tool"
  if [ ! -x "$bin" ] || [ "$root/bench/powercut/$tool.c" -nt "$bin" ]; then
    # shellcheck disable=SC2046
    gcc -O2 -Wall -o "$bin" "$root/bench/powercut/$tool.c" $(pkg-config --cflags --libs fuse3)
  fi
done
logdev="$root/build/bench/logdev"
replay="$root/build/bench/replay"

disks="${DISKS:-1}"
# Disk 0 holds the home; the last one the project (prefix and workspace).
mounts=() loops=()
for ((d = 0; d < disks; d++)); do mounts+=("$work/m$d"); done
mkdir -p "${mounts[@]}" "$work/served"
home_disk="${mounts[0]}" project_disk="${mounts[disks - 1]}"
log="$work/writes.log" logdev_pid=
teardown() {
  local m l
  for m in "${mounts[@]}"; do if mountpoint -q "$m"; then umount "$m"; fi; done
  for l in "${loops[@]}"; do losetup -d "$l" || true; done
  loops=()
  if [ -n "$logdev_pid" ]; then
    if mountpoint -q "$work/served"; then fusermount3 -u "$work/served"; fi
    wait "$logdev_pid" 2>/dev/null || true
  fi
  logdev_pid=
}
on_exit() {
  teardown || true
  bench_cleanup
}
trap on_exit EXIT

serve() {
  serve_package "$1"
  export HOME="$home_disk/home" XDG_CONFIG_HOME="$home_disk/home/.config"
}
project="$project_disk/project"
run_cli() { (cd "$project" && VORLPKG_PREFIX="$project/prefix" "$exe" "$@"); }

delivering_package 1.0.0
delivering_package 2.0.0

# The disks before the upgrade: 1.0.0 installed, everything written out.
for ((d = 0; d < disks; d++)); do
  truncate -s 48M "$work/disk$d.img"
  mkfs.ext4 -q -F "$work/disk$d.img"
  mount -o loop "$work/disk$d.img" "${mounts[d]}"
done
mkdir -p "$home_disk/home" "$project"
serve 1.0.0
run_cli pkg install bench --json >"$work/install.json"
teardown
for ((d = 0; d < disks; d++)); do cp --sparse=always "$work/disk$d.img" "$work/base$d.img"; done

# The upgrade, every write and flush of every disk logged in one order.
images=()
for ((d = 0; d < disks; d++)); do images+=("$work/disk$d.img"); done
"$logdev" "$log" "$work/served" "${images[@]}" &
logdev_pid=$!
for _ in $(seq 100); do [ -e "$work/served/disk0" ] && break; sleep 0.05; done
for ((d = 0; d < disks; d++)); do
  loops+=("$(losetup -f --show --direct-io=on "$work/served/disk$d")")
  mount "${loops[d]}" "${mounts[d]}"
done
serve 2.0.0
ZUVU_TEST_SWITCH=flush-each-entry run_cli pkg update --json >"$work/upgrade.json" || {
  echo "bench/powercut/run.sh: the upgrade failed:" >&2
  cat "$work/upgrade.json" >&2
  exit 1
}
# What came after the upgrade (the unmount) is no moment of it.
limit=$(stat -c %s "$log")
grep -q '"2.0.0"' "$project/prefix/.installed.json" || {
  echo "bench/powercut/run.sh: the upgrade left no 2.0.0 record:" >&2
  cat "$work/upgrade.json" >&2
  exit 1
}
teardown
read -r flushes writes < <("$replay" count "$log" "$limit")
echo "the upgrade on $disks disk(s): $writes writes and $flushes flushes (log $((limit / 1024)) KiB)"

# record_names_an_operation FILE: whether the slot of the record file with
# the higher sequence number holds a record (a length that is not 0). The
# healing verb ended it with a flush, so that slot is whole.
record_names_an_operation() {
  local file="$1" half seq0 seq1 len0 len1
  [ -e "$file" ] || return 1
  half=$(($(stat -c %s "$file") / 2))
  seq0=$(od -An -t u8 -j 8 -N 8 "$file" | tr -d ' ')
  len0=$(od -An -t u8 -j 16 -N 8 "$file" | tr -d ' ')
  seq1=$(od -An -t u8 -j $((half + 8)) -N 8 "$file" | tr -d ' ')
  len1=$(od -An -t u8 -j $((half + 16)) -N 8 "$file" | tr -d ' ')
  if ((seq1 > seq0)); then ((len1 > 0)); else ((len0 > 0)); fi
}

# judge: why the disk as the healing update left it is broken, or nothing.
judge() {
  local out="$1" code="$2" why=() version want i s f file hints
  [ "$code" = 0 ] || why+=("exit $code")
  version=$(jq -r '.bench.version // "none"' "$project/prefix/.installed.json" 2>/dev/null || echo unreadable)
  [ "$(jq -r '.packages.bench.version // "none"' "$project/prefix/.lock.json" 2>/dev/null)" = "$version" ] ||
    why+=("lock differs from installed ($version)")
  [ "$(jq -r .version "$project/prefix/bench/package.json" 2>/dev/null)" = "$version" ] ||
    why+=("module folder is not $version")
  [ ! -e "$project/prefix/.operation.json" ] || why+=("record of intent stays")
  ! record_names_an_operation "$project/prefix/.operation.record" || why+=("record of intent names an operation")
  hints=$(jq -r '[.hints[]? | .message // empty] | join("\n")' "$out" 2>/dev/null || true)
  for ((i = 0; i < placed; i++)); do
    file="$project/placed/p$i.txt"
    want=$(printf 'placed %d %s\n' "$i" "$version")
    if [ "$(cat "$file" 2>/dev/null)" != "$want" ] && ! grep -q "placed/p$i.txt" <<<"$hints"; then
      why+=("placed/p$i.txt silently holds $(head -c 40 "$file" 2>/dev/null | od -An -c | tr -s ' ' | head -c 60)")
    fi
  done
  for ((s = 0; s < skills; s++)); do
    for file in "$HOME/.claude/skills/s$s/SKILL.md" "$HOME/.codex/skills/s$s/SKILL.md"; do
      want=$(printf 'skill %d %s\n' "$s" "$version")
      if [ "$(cat "$file" 2>/dev/null)" != "$want" ] && ! grep -q "s$s" <<<"$hints"; then
        why+=("${file#"$work"/} silently holds $(head -c 40 "$file" 2>/dev/null | od -An -c | tr -s ' ' | head -c 60)")
      fi
    done
  done
  while IFS= read -r f; do why+=("left ${f#"$work"/}"); done < <(find "${mounts[@]}" -name '*.part*' -not -path '*/lost+found/*')
  [ "${#why[@]}" = 0 ] || printf '%s; ' "${why[@]}"
}

cuts=$((flushes + 1))
if [ "$max_cuts" -gt 0 ] && [ "$cuts" -gt "$max_cuts" ]; then cuts=$max_cuts; fi
replayed=0 broken=0 fsck_fixed=0
for ((cut = 0; cut < cuts; cut++)); do
  # Spread over the upgrade when only some cuts are replayed.
  k=$((cuts == flushes + 1 ? cut : cut * (flushes + 1) / cuts))
  for ((seed = 0; seed <= subsets; seed++)); do
    for ((d = 0; d < disks; d++)); do
      cut_img="$work/cut$d.img"
      cp --sparse=always "$work/base$d.img" "$cut_img"
      "$replay" apply "$log" "$d" "$cut_img" "$k" "$((seed == 0 ? 0 : seed * 7919 + k + d * 104729))" "$limit" >/dev/null
      fsck_code=0
      e2fsck -fy "$cut_img" >"$work/fsck.txt" 2>&1 || fsck_code=$?
      [ "$fsck_code" -le 2 ] || echo "cut at flush $k, subset $seed, disk $d: e2fsck exited $fsck_code" >&2
      [ "$fsck_code" = 0 ] || fsck_fixed=$((fsck_fixed + 1))
      mount -o loop "$cut_img" "${mounts[d]}"
    done
    code=0
    run_cli pkg update --json >"$work/heal.json" 2>"$work/heal.err" || code=$?
    why=$(judge "$work/heal.json" "$code")
    replayed=$((replayed + 1))
    if [ -n "$why" ]; then
      broken=$((broken + 1))
      echo "cut at flush $k of $flushes, subset $seed: $why"
    fi
    teardown
  done
done
echo "replayed $replayed cuts ($((subsets + 1)) per flush point), e2fsck repaired $fsck_fixed disk(s), broken $broken"
echo "(load average $(load_average))"
