#!/usr/bin/env bash
# Power cuts during a package verb, replayed from a record of the disks'
# writes and flushes. A package placing $PLACED files (default 10) and
# delivering $SKILLS skills (default 2) of $PER_SKILL files (default 3) is
# worked on, on file systems of their own of type $FS (ext4, the default,
# or xfs) ($DISKS, default 1: home,
# prefix, workspace and TMPDIR on one; 2: the home on one, the project,
# prefix, workspace and TMPDIR on the other). $VERB (default upgrade) is:
#   install    `pkg install bench` of 1.0.0 into an empty prefix (the home
#              and the project there, nothing installed); healed by
#              `pkg install`
#   upgrade    `pkg update` from 1.0.0 to 2.0.0; healed by `pkg update`
#   uninstall  `pkg uninstall bench` of 1.0.0; healed by `pkg install`
# on the flush road $ROAD (default each: ZUVU_TEST_SWITCH=flush-each-entry;
# whole: flush-whole-file-system; raced: flush-raced; batch: flush-batch;
# chosen: the one the program chooses, on each disk), each disk on a loop
# device (direct I/O) over a FUSE file (logdev) that logs every write and
# every fsync of every disk in one order. For each fsync of the verb, each
# disk is rebuilt from its image before the verb and its writes that one of
# its fsyncs promised by then and, in $SUBSETS more rounds (default 2), a
# random part of its writes after that; then, as a reboot would, on ext4
# e2fsck -fy (what a boot's fsck does with a journal to replay), on xfs a
# mount, which replays the log, and an unmount, then xfs_repair -n, which
# must find nothing to repair (a reboot runs no repair: what it would find
# is damage the program's next run meets); and it is mounted
# from another loop device than the one it was recorded on, so the file
# system comes back under another device number, as after a reboot. The
# healing verb runs and each cut is judged: the verb exits 0; the records
# name one state, nothing installed or a version the verb could leave
# (install, uninstall: none or 1.0.0; upgrade: 1.0.0 or 2.0.0); every placed
# file and skill file holds the bytes of that version, or of nothing
# installed is gone, or a warning names it; the module folder, both state
# files and the lock agree; no record of intent stays; nothing temporary of
# the program's (.part, .tmp-, .old-, .before-, zuvu-zuzi-) is left. The
# cut after the verb's last flush, when it had told of its success, is also
# judged before any healing: the disks must already hold what it reported,
# whole, with no operation under way. Prints the cuts replayed and those
# broken, with why. Root only (loop devices, a FUSE mount).
# With SKILL_BYTES=N, every skill file holds N bytes (several blocks), so
# a cut may leave one part-written. With SECRET=lost, the user's secret
# (temporaries.key in the configuration folder) is removed from each cut's
# home before the healing verb, as in a fresh home over a kept volume.
# With TORN=BYTES, the writes after a disk's last promise are replayed in
# pieces of BYTES (e.g. 4096), each drawn on its own, as a disk may have
# written part of a request; else each is whole.
# With KEEP=DIR, each broken cut's disks as the cut left them (before
# e2fsck or the log's replay) and the healing verb's output are kept in DIR.
#   bench/powercut/run.sh [path/to/zuvu-zuzi] [max cuts]
# With max cuts, that many flush points are spread over the verb, its first
# and its last kept.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev openssl libfuse3-dev fuse3 jq e2fsprogs xfsprogs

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
verb="${VERB:-upgrade}"
road="${ROAD:-each}"
fs_type="${FS:-ext4}"
case "$fs_type" in
  # xfs takes no less than 300 MiB; the images are sparse.
  ext4) disk_size=48M mkfs=(mkfs.ext4 -q -F) ;;
  xfs) disk_size=320M mkfs=(mkfs.xfs -q -f) ;;
  *)
    echo "bench/powercut/run.sh: FS is ext4 or xfs, not $fs_type" >&2
    exit 2
    ;;
esac
skill_bytes="${SKILL_BYTES:-0}"
torn="${TORN:-0}"
secret="${SECRET:-kept}"
case "$secret" in
  kept | lost) ;;
  *)
    echo "bench/powercut/run.sh: SECRET is kept or lost, not $secret" >&2
    exit 2
    ;;
esac
# What the verb starts from, what the registry serves, what the verb runs
# and reports at its end, every state a cut may settle into, and the verb
# that heals a cut.
case "$verb" in
  install) from=none serves=1.0.0 act=(pkg install bench) target=1.0.0 heal=(pkg install) ;;
  upgrade) from=1.0.0 serves=2.0.0 act=(pkg update) target=2.0.0 heal=(pkg update) ;;
  uninstall) from=1.0.0 serves=1.0.0 act=(pkg uninstall bench) target=none heal=(pkg install) ;;
  *)
    echo "bench/powercut/run.sh: VERB is install, upgrade or uninstall, not $verb" >&2
    exit 2
    ;;
esac
outcomes="$from $target"
case "$road" in
  each) switch=flush-each-entry ;;
  whole) switch=flush-whole-file-system ;;
  raced) switch=flush-raced ;;
  batch) switch=flush-batch ;;
  chosen) switch= ;;
  *)
    echo "bench/powercut/run.sh: ROAD is each, whole, raced, batch or chosen, not $road" >&2
    exit 2
    ;;
esac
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
mounts=() loops=() spares=() devices=()
for ((d = 0; d < disks; d++)); do mounts+=("$work/m$d"); done
mkdir -p "${mounts[@]}" "$work/served" "$work/check"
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
  local l
  teardown || true
  for l in "${spares[@]}"; do losetup -d "$l" || true; done
  bench_cleanup
}
trap on_exit EXIT

# attach FILE [losetup options...]: FILE on the first free loop device,
# mounted on the next disk's mount point.
attach() {
  local file="$1" d=${#loops[@]}
  shift
  loops+=("$(losetup -f --show "$@" "$file")")
  mount "${loops[d]}" "${mounts[d]}"
}

serve() {
  serve_package "$1"
  export HOME="$home_disk/home" XDG_CONFIG_HOME="$home_disk/home/.config"
}
project="$project_disk/project"
prefix="$project/prefix"
tmp="$project_disk/tmp"
# TMPDIR lies on the project's disk: what the program leaves there is cut too.
run_cli() { (cd "$project" && TMPDIR="$tmp" VORLPKG_PREFIX="$prefix" "$exe" "$@"); }

delivering_package 1.0.0
delivering_package 2.0.0

# The disks before the verb: the home and the project, and 1.0.0 installed
# unless the verb installs it, everything written out.
for ((d = 0; d < disks; d++)); do
  truncate -s "$disk_size" "$work/disk$d.img"
  "${mkfs[@]}" "$work/disk$d.img"
  attach "$work/disk$d.img"
done
mkdir -p "$home_disk/home" "$project" "$tmp"
if [ "$from" != none ]; then
  serve "$from"
  run_cli pkg install bench --json >"$work/install.json"
fi
teardown
for ((d = 0; d < disks; d++)); do cp --sparse=always "$work/disk$d.img" "$work/base$d.img"; done

# The verb, every write and flush of every disk logged in one order.
images=()
for ((d = 0; d < disks; d++)); do images+=("$work/disk$d.img"); done
"$logdev" "$log" "$work/served" "${images[@]}" &
logdev_pid=$!
for _ in $(seq 100); do [ -e "$work/served/disk0" ] && break; sleep 0.05; done
recorded_on=()
for ((d = 0; d < disks; d++)); do
  attach "$work/served/disk$d" --direct-io=on
  recorded_on+=("$(stat -c %d "${mounts[d]}")")
done
recorded_loops=("${loops[@]}")
serve "$serves"
ZUVU_TEST_SWITCH=$switch run_cli "${act[@]}" --json >"$work/verb.json" || {
  echo "bench/powercut/run.sh: ${act[*]} failed:" >&2
  cat "$work/verb.json" >&2
  exit 1
}
# What came after the verb (the unmount) is no moment of it.
limit=$(stat -c %s "$log")

# recorded FILE FILTER: what the jq FILTER finds in FILE; "none" when FILE
# or what the filter names is missing, "unreadable" when FILE is no JSON.
recorded() {
  if [ ! -e "$1" ]; then
    echo none
  else
    jq -r "$2 // \"none\"" "$1" 2>/dev/null || echo unreadable
  fi
}
version=$(recorded "$prefix/.installed.json" .bench.version)
[ "$version" = "$target" ] || {
  echo "bench/powercut/run.sh: ${act[*]} left $version recorded, not $target:" >&2
  cat "$work/verb.json" >&2
  exit 1
}
teardown
read -r flushes writes < <("$replay" count "$log" "$limit")
sized=
[ "$skill_bytes" = 0 ] || sized=", skill files of $skill_bytes bytes"
[ "$torn" = 0 ] || sized+=", writes torn in pieces of $torn bytes"
echo "$verb on the $road road (ZUVU_TEST_SWITCH=$switch), $disks $fs_type disk(s)$sized, secret $secret: $writes writes and $flushes flushes (log $((limit / 1024)) KiB)"

# The loop devices the verb ran on are held by spare images while the cuts
# are replayed, so each cut's file system comes back on another device.
for l in "${recorded_loops[@]}"; do
  truncate -s 1M "$work/spare-${l##*/}.img"
  if losetup "$l" "$work/spare-${l##*/}.img" 2>/dev/null; then spares+=("$l"); fi
done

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

# shown FILE: FILE's first bytes, printable, for a verdict.
shown() { head -c 40 "$1" 2>/dev/null | od -An -c | tr -s ' ' | head -c 60; }

# expect FILE NAME WANT, for judge: FILE holds WANT (with nothing installed:
# FILE is gone), or a warning names NAME; else adds why to its verdict.
expect() {
  if [ "$version" = none ]; then
    if [ -e "$1" ] && ! grep -qF "$2" <<<"$hints"; then why+=("${1#"$work"/} silently stays, holding $(shown "$1")"); fi
  elif [ "$(cat "$1" 2>/dev/null)" != "$3" ] && ! grep -qF "$2" <<<"$hints"; then
    why+=("${1#"$work"/} silently holds $(shown "$1")")
  fi
}

# judge OUT CODE: why the disks, as the verb that wrote OUT and exited with
# CODE left them, are broken, or nothing. OUT and CODE empty: as the power
# cut left them, nothing run since, where no warning excuses anything.
judge() {
  local out="$1" code="$2" why=() version lock i s f file hints=
  [ -z "$code" ] || [ "$code" = 0 ] || why+=("exit $code")
  version=$(recorded "$prefix/.installed.json" .bench.version)
  [[ " $outcomes " == *" $version "* ]] || why+=("installed records $version")
  lock=$(recorded "$prefix/.lock.json" .packages.bench.version)
  [ "$lock" = "$version" ] || why+=("lock records $lock, installed $version")
  if [ "$version" = none ]; then
    [ ! -e "$prefix/bench" ] || why+=("module folder stays with nothing installed")
  elif [ "$(recorded "$prefix/bench/package.json" .version)" != "$version" ]; then
    why+=("module folder is not $version")
  fi
  [ ! -e "$prefix/.operation.json" ] || why+=("record of intent stays")
  ! record_names_an_operation "$prefix/.operation.record" || why+=("record of intent names an operation")
  [ -z "$out" ] || hints=$(jq -r '[.hints[]? | .message // empty] | join("\n")' "$out" 2>/dev/null || true)
  for ((i = 0; i < placed; i++)); do
    expect "$project/placed/p$i.txt" "placed/p$i.txt" "$(printf 'placed %d %s' "$i" "$version")"
  done
  for ((s = 0; s < skills; s++)); do
    for file in "$HOME/.claude/skills/s$s" "$HOME/.codex/skills/s$s"; do
      expect "$file/SKILL.md" "s$s" "$(skill_text "skill $s $version")"
      for ((f = 1; f < per_skill; f++)); do
        expect "$file/ref/r$f.md" "s$s" "$(skill_text "ref $f $version")"
      done
      if [ "$version" = none ] && [ -e "$file" ] && ! grep -qF "s$s" <<<"$hints"; then
        why+=("${file#"$work"/} silently stays")
      fi
    done
  done
  while IFS= read -r f; do why+=("left ${f#"$work"/}"); done < <(
    find "${mounts[@]}" -name lost+found -prune -o \( -name '*.part*' -o -name '*.tmp-*' -o -name '*.old-*' \
      -o -name '*.before-*' -o -name '.zuvu-zuzi-*' -o -name 'zuvu-zuzi-*' \) -print
  )
  [ "${#why[@]}" = 0 ] || printf '%s; ' "${why[@]}"
}

# Every flush point, or max_cuts of them spread evenly, the first (before
# any flush) and the last (the verb's success told) among them.
cuts=$((flushes + 1))
if [ "$max_cuts" -gt 0 ] && [ "$cuts" -gt "$max_cuts" ]; then cuts=$max_cuts; fi
replayed=0 broken=0 fsck_fixed=0 devices_shown=
for ((cut = 0; cut < cuts; cut++)); do
  k=$((cuts == flushes + 1 ? cut : cuts == 1 ? flushes : cut * flushes / (cuts - 1)))
  for ((seed = 0; seed <= subsets; seed++)); do
    damaged=()
    for ((d = 0; d < disks; d++)); do
      cut_img="$work/cut$d.img"
      cp --sparse=always "$work/base$d.img" "$cut_img"
      "$replay" apply "$log" "$d" "$cut_img" "$k" "$((seed == 0 ? 0 : seed * 7919 + k + d * 104729))" "$limit" "$torn" >/dev/null
      fsck_code=0
      if [ "$fs_type" = ext4 ]; then
        e2fsck -fy "$cut_img" >"$work/fsck.txt" 2>&1 || fsck_code=$?
        [ "$fsck_code" -le 2 ] || echo "cut at flush $k, subset $seed, disk $d: e2fsck exited $fsck_code" >&2
      else
        check_loop=$(losetup -f --show "$cut_img")
        mount "$check_loop" "$work/check" && umount "$work/check" || fsck_code=$?
        losetup -d "$check_loop"
        [ "$fsck_code" = 0 ] || damaged+=("disk $d: the log's replay failed")
        repair_code=0
        xfs_repair -n "$cut_img" >"$work/fsck.txt" 2>&1 || repair_code=$?
        [ "$repair_code" = 0 ] || damaged+=("disk $d: xfs_repair -n exited $repair_code after the log's replay")
        [ "$fsck_code" != 0 ] || fsck_code=$repair_code
      fi
      [ "$fsck_code" = 0 ] || fsck_fixed=$((fsck_fixed + 1))
      attach "$cut_img"
      device=$(stat -c %d "${mounts[d]}")
      if [[ " ${recorded_on[*]} " == *" $device "* ]]; then
        echo "bench/powercut/run.sh: disk $d came back on device $device, one the verb ran on" >&2
        exit 1
      fi
      devices[d]=$device
    done
    if [ -z "$devices_shown" ]; then
      echo "recorded on device(s) ${recorded_on[*]} (${recorded_loops[*]}), replayed on ${devices[*]} (${loops[*]})"
      devices_shown=1
    fi
    verdict=
    [ "${#damaged[@]}" = 0 ] || verdict=$(printf '%s; ' "${damaged[@]}")
    # The verb had told of its success: the disks hold it whole already.
    if [ "$k" = "$flushes" ]; then
      told=$(judge "" "")
      [ -z "$told" ] || verdict+="success told, then lost: $told"
    fi
    if [ "$secret" = lost ]; then rm -f "$HOME/.config/zuvu-zuzi/temporaries.key"; fi
    code=0
    run_cli "${heal[@]}" --json >"$work/heal.json" 2>"$work/heal.err" || code=$?
    verdict+=$(judge "$work/heal.json" "$code")
    replayed=$((replayed + 1))
    if [ -n "$verdict" ]; then
      broken=$((broken + 1))
      echo "cut at flush $k of $flushes, subset $seed: $verdict"
      if [ -n "${KEEP:-}" ]; then
        # The disks as the cut left them (before e2fsck) and what healing said.
        kept="$KEEP/$fs_type-$verb-$road-$disks-$secret-$skill_bytes-$torn-flush$k-subset$seed"
        mkdir -p "$kept"
        for ((d = 0; d < disks; d++)); do
          cp --sparse=always "$work/base$d.img" "$kept/disk$d.img"
          "$replay" apply "$log" "$d" "$kept/disk$d.img" "$k" "$((seed == 0 ? 0 : seed * 7919 + k + d * 104729))" "$limit" "$torn" >/dev/null
        done
        cp "$work/heal.json" "$work/heal.err" "$kept/"
      fi
    fi
    teardown
  done
done
checked=e2fsck
[ "$fs_type" = ext4 ] || checked="xfs_repair -n"
echo "replayed $replayed cuts ($((subsets + 1)) per flush point, $cuts flush points), $checked repaired or found damage on $fsck_fixed disk(s), broken $broken"
echo "(load average $(load_average))"
