#!/usr/bin/env bash
# Times `pkg install` of a ~100 MB package (incompressible payload) from a
# loopback registry, next to the plain pipeline on the same tarball from the
# same registry: `curl` to a file, `openssl dgst -sha256` (the processor's
# SHA instructions, as the program's libcrypto uses them), `tar xzf`. The two run
# alternately, each into a fresh folder. Prints the mean wall-clock and CPU
# time of each, the load average, and the ratios (zuvu-zuzi over the
# pipeline), and the ratio to the pipeline followed by `sync -f`: the
# install makes its files durable before its state file names them (the
# file system flushed once when little else is unwritten, else each of its
# files), which the pipeline alone leaves to the page cache. Not part of the
# test run.
#   bench/install.sh [path/to/zuvu-zuzi] [runs]   (default: a release build in build/release, 5 runs)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev curl openssl

exe=$(bench_exe "${1:-}")
runs="${2:-5}"
mkdir -p "$work/src"
head -c 100000000 /dev/urandom >"$work/src/payload.bin"
echo '{"name": "bench", "version": "1.0.0"}' >"$work/src/package.json"
tar czf "$work/pkg.tgz" -C "$work/src" .
sha=$(openssl dgst -sha256 -r "$work/pkg.tgz" | cut -d' ' -f1)
registry=$(bench_registry fake_registry)
start_registry "$registry" install "$work/pkg.tgz" "$sha"

now() { date +%s%N; }
ours_total=0
ref_total=0
ours_cpu=0
ref_cpu=0
sync_total=0
load_before=$(load_average)
for i in $(seq "$runs"); do
  rm -rf "$work/prefix" "$work/ref"
  cpu=$(child_cpu_ms)
  start=$(now)
  VORLPKG_PREFIX="$work/prefix" "$exe" pkg install bench --allow-unsigned --json >"$work/out.json"
  ours_total=$((ours_total + $(now) - start))
  ours_cpu=$((ours_cpu + $(child_cpu_ms) - cpu))
  if ! cmp -s "$work/src/payload.bin" "$work/prefix/bench/payload.bin"; then
    echo "bench/install.sh: the install did not unpack the package:" >&2
    cat "$work/out.json" >&2
    exit 1
  fi
  mkdir -p "$work/ref/out"
  cpu=$(child_cpu_ms)
  start=$(now)
  curl -s -o "$work/ref/pkg.tgz" "$url/dl/pkg.tgz"
  openssl dgst -sha256 "$work/ref/pkg.tgz" >/dev/null
  tar xzf "$work/ref/pkg.tgz" -C "$work/ref/out"
  ref_total=$((ref_total + $(now) - start))
  ref_cpu=$((ref_cpu + $(child_cpu_ms) - cpu))
  # The install makes its files durable before the state file names them;
  # the pipeline leaves them in the page cache. A flush of the file system,
  # timed on its own, gives the like-for-like figure.
  start=$(now)
  sync -f "$work/ref/out"
  sync_total=$((sync_total + $(now) - start))
done

awk -v a="$ours_total" -v b="$ref_total" -v s="$sync_total" -v ca="$ours_cpu" -v cb="$ref_cpu" -v n="$runs" \
  -v l0="$load_before" -v l1="$(load_average)" 'BEGIN {
  printf "pkg install, 100 MB package: %.1f ms (CPU user+sys %.1f ms)\n", a / n / 1e6, ca / n
  printf "curl + openssl dgst -sha256 + tar xzf, the same tarball: %.1f ms (CPU user+sys %.1f ms)\n", b / n / 1e6, cb / n
  printf "load average %s before, %s after\n", l0, l1
  printf "CPU ratio zuvu-zuzi / pipeline = %.2f\n", ca / cb
  printf "ratio zuvu-zuzi / pipeline = %.2f\n", a / b
  printf "the pipeline followed by sync -f of its files: %.1f ms\n", (b + s) / n / 1e6
  printf "ratio zuvu-zuzi / pipeline with the same flush = %.2f\n", a / (b + s)
}'
