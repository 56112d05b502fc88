#!/usr/bin/env bash
# Times what the install's flush costs, from a loopback registry:
#  1. `pkg install` of a one-file package into a fresh prefix, alone and
#     right after another process wrote ~2 GB to the same file system without
#     syncing it (the install must not wait for that data: goal, the writer
#     adds under 0.1 s); and the install of what is already installed beside
#     the same writer (it has nothing to change, so nothing to flush).
#  2. `pkg install` of a 1,000-file package, next to the plain way of making
#     it durable: `curl` to a file, `openssl dgst -sha256`, `tar xzf` and one
#     `sync -f` of the file system (goal: within about 1.3x).
#  3. `pkg install` of a package that places $PLACED files (default 1,000)
#     into the workspace, each written by the program itself.
# With a third argument, the program given there is timed side by side in
# every part (an earlier build: the goal is within 1.3x of it). Runs take
# turns, each into a fresh folder; prints the means. TMPDIR=/dev/shm measures
# the CPU side alone (tmpfs has nothing to flush).
#   bench/flush.sh [path/to/zuvu-zuzi] [runs] [path/to/earlier/zuvu-zuzi]
#   (default: a release build in build/release, 5 runs)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev curl openssl

exe=$(bench_exe "${1:-}")
runs="${2:-5}"
earlier="${3:-}"
writer_mb="${WRITER_MB:-2048}"
placed_files="${PLACED:-1000}"
registry=$(bench_registry fake_registry)
now() { date +%s%N; }

# package NAME FILES [MANIFEST]: a tarball of package.json (MANIFEST, by
# default a bare one) and FILES small files under files/, its digest in $sha.
package() {
  local src="$work/src-$1"
  mkdir -p "$src/files"
  local manifest='{"name": "bench", "version": "1.0.0"}'
  if [ -n "${3:-}" ]; then manifest="$3"; fi
  echo "$manifest" >"$src/package.json"
  for i in $(seq "$2"); do printf 'file %d\n%0512d\n' "$i" 0 >"$src/files/f$i.txt"; done
  tar czf "$work/$1.tgz" -C "$src" .
  sha=$(openssl dgst -sha256 -r "$work/$1.tgz" | cut -d' ' -f1)
}

# serve NAME: the registry answers with that package (the last one stops).
serve() {
  if [ -n "$server_pid" ]; then kill "$server_pid" && wait "$server_pid" 2>/dev/null || true; fi
  rm -f "$work/port"
  start_registry "$registry" install "$work/$1.tgz" "$sha"
}

# timed_install PROGRAM PREFIX: one install; its wall-clock ns in $took.
timed_install() {
  local start
  start=$(now)
  VORLPKG_PREFIX="$2" "$1" pkg install bench --allow-unsigned --json >"$work/out.json"
  took=$(($(now) - start))
  if ! grep -Eq '"count": ?1' "$work/out.json"; then
    echo "bench/flush.sh: the install failed:" >&2
    cat "$work/out.json" >&2
    exit 1
  fi
}

# Data another process wrote and left for the kernel to write out.
dirty() { dd if=/dev/zero of="$work/dirty" bs=1M count="$writer_mb" status=none; }
clean() { rm -f "$work/dirty"; }

package small 0
serve small
alone=0
alone_before=0
beside=0
noop=0
syncfs=0
for i in $(seq "$runs"); do
  rm -rf "$work/prefix"
  timed_install "$exe" "$work/prefix"
  alone=$((alone + took))
  if [ -n "$earlier" ]; then
    rm -rf "$work/prefix"
    timed_install "$earlier" "$work/prefix"
    alone_before=$((alone_before + took))
  fi
  rm -rf "$work/prefix"
  dirty
  timed_install "$exe" "$work/prefix"
  beside=$((beside + took))
  timed_install "$exe" "$work/prefix"
  noop=$((noop + took))
  clean
  # What the flush of the whole file system, the install's earlier way,
  # waits for beside the same writer.
  dirty
  start=$(now)
  sync -f "$work"
  syncfs=$((syncfs + $(now) - start))
  clean
done

package many 1000
serve many
ours=0
ref=0
before=0
for i in $(seq "$runs"); do
  rm -rf "$work/prefix" "$work/ref"
  timed_install "$exe" "$work/prefix"
  ours=$((ours + took))
  mkdir -p "$work/ref/out"
  start=$(now)
  curl -s -o "$work/ref/pkg.tgz" "$url/dl/pkg.tgz"
  openssl dgst -sha256 "$work/ref/pkg.tgz" >/dev/null
  tar xzf "$work/ref/pkg.tgz" -C "$work/ref/out"
  sync -f "$work/ref/out"
  ref=$((ref + $(now) - start))
  if [ -n "$earlier" ]; then
    rm -rf "$work/prefix"
    timed_install "$earlier" "$work/prefix"
    before=$((before + took))
  fi
done

package placing "$placed_files" \
  '{"name": "bench", "version": "1.0.0", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}}'
serve placing
placing=0
placing_before=0
for i in $(seq "$runs"); do
  rm -rf "$work/prefix" "$work/placed"
  timed_install "$exe" "$work/prefix"
  placing=$((placing + took))
  if [ -n "$earlier" ]; then
    rm -rf "$work/prefix" "$work/placed"
    timed_install "$earlier" "$work/prefix"
    placing_before=$((placing_before + took))
  fi
done

awk -v a="$alone" -v ab="$alone_before" -v b="$beside" -v o="$noop" -v m="$ours" -v r="$ref" -v e="$before" \
  -v p="$placing" -v pb="$placing_before" -v pn="$placed_files" -v n="$runs" \
  -v w="$writer_mb" -v f="$syncfs" -v l="$(load_average)" 'BEGIN {
  printf "one-file install: %.1f ms alone, %.1f ms beside a writer that left %d MB unsynced (+%.1f ms)\n",
    a / n / 1e6, b / n / 1e6, w, (b - a) / n / 1e6
  if (ab > 0) printf "one-file install, the earlier build: %.1f ms; ratio zuvu-zuzi / earlier = %.2f\n",
    ab / n / 1e6, a / ab
  printf "install of what is installed, beside that writer: %.1f ms\n", o / n / 1e6
  printf "sync -f of the file system beside that writer (the earlier flush): %.1f ms\n", f / n / 1e6
  printf "1,000-file install: %.1f ms; curl + openssl dgst + tar xzf + sync -f: %.1f ms\n", m / n / 1e6, r / n / 1e6
  printf "ratio zuvu-zuzi / that pipeline = %.2f\n", m / r
  if (e > 0) printf "the earlier build: %.1f ms; ratio zuvu-zuzi / earlier = %.2f\n", e / n / 1e6, m / e
  printf "install placing %d files: %.1f ms\n", pn, p / n / 1e6
  if (pb > 0) printf "the earlier build: %.1f ms; ratio zuvu-zuzi / earlier = %.2f\n", pb / n / 1e6, p / pb
  printf "load average %s\n", l
}'
