#!/usr/bin/env bash
# Times a `pkg install` and a `pkg ci` that find everything installed (a
# heal: no download, nothing to change) in a project holding a 100 MB
# package (100 files of 1 MiB, incompressible) and in one holding a package
# of 1,000 small files, for zuvu-zuzi and a reference build given by its
# path, each in a prefix of its own that its own install made. The runs
# alternate. Prints the mean wall-clock and CPU time of each, the load
# average and the ratios (zuvu-zuzi over the reference). Not part of the
# test run.
#   bench/noop.sh path/to/reference/zuvu-zuzi [path/to/zuvu-zuzi] [runs]
#   (default: a release build in build/release, 10 runs)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev openssl

if [ -z "${1:-}" ]; then
  echo "usage: bench/noop.sh path/to/reference/zuvu-zuzi [path/to/zuvu-zuzi] [runs]" >&2
  exit 2
fi
ref=$(realpath "$1")
exe=$(bench_exe "${2:-}")
runs="${3:-10}"
registry=$(bench_registry fake_registry)

now() { date +%s%N; }

# package NAME FILES BYTES: the tarball NAME (seal_package) of FILES files
# of BYTES random bytes each.
package() {
  local src="$work/src-$1" i
  mkdir -p "$src/data"
  echo '{"name": "bench", "version": "1.0.0"}' >"$src/package.json"
  for ((i = 0; i < $2; i++)); do head -c "$3" /dev/urandom >"$src/data/f$i.bin"; done
  seal_package "$src" "$1"
}

# measure NAME: installs package NAME with each build, then times the
# no-op verbs, alternating the builds.
measure() {
  serve_tarball "$1"
  # The stand-in registry signs nothing: every verb takes its packages unsigned.
  export VORLPKG_ALLOW_UNSIGNED=1
  local side verb i cpu start
  for side in ours ref; do
    rm -rf "$work/project-$side"
    mkdir -p "$work/project-$side"
  done
  (cd "$work/project-ours" && VORLPKG_PREFIX="$work/project-ours/vorl_modules" "$exe" pkg install bench --json >/dev/null)
  (cd "$work/project-ref" && VORLPKG_PREFIX="$work/project-ref/vorl_modules" "$ref" pkg install bench --json >/dev/null)
  local load_before
  load_before=$(load_average)
  for verb in install ci; do
    declare -A wall=([ours]=0 [ref]=0) cpu_ms=([ours]=0 [ref]=0)
    # One run each first, untimed: what a first heal settles is not the
    # steady state measured.
    for side in ours ref; do
      local bin=$exe
      [ "$side" = ref ] && bin=$ref
      (cd "$work/project-$side" && VORLPKG_PREFIX="$work/project-$side/vorl_modules" "$bin" pkg "$verb" \
        --json >/dev/null 2>&1) || true
    done
    for ((i = 0; i < runs; i++)); do
      for side in ours ref; do
        local bin=$exe
        [ "$side" = ref ] && bin=$ref
        cpu=$(child_cpu_ms)
        start=$(now)
        (cd "$work/project-$side" && VORLPKG_PREFIX="$work/project-$side/vorl_modules" "$bin" pkg "$verb" \
          --json >/dev/null)
        wall[$side]=$((wall[$side] + $(now) - start))
        cpu_ms[$side]=$((cpu_ms[$side] + $(child_cpu_ms) - cpu))
      done
    done
    awk -v name="$1" -v verb="$verb" -v a="${wall[ours]}" -v b="${wall[ref]}" -v ca="${cpu_ms[ours]}" \
      -v cb="${cpu_ms[ref]}" -v n="$runs" -v l0="$load_before" -v l1="$(load_average)" 'BEGIN {
      printf "%s, no-op pkg %s: %.1f ms (CPU %.1f ms) against the reference %.1f ms (CPU %.1f ms)\n",
        name, verb, a / n / 1e6, ca / n, b / n / 1e6, cb / n
      printf "  ratio wall %.2f, CPU %.2f; load average %s before, %s after\n", a / b, (cb > 0 ? ca / cb : 0), l0, l1
    }'
  done
}

package "100MB" 100 1048576
package "1000files" 1000 512
measure "100MB"
measure "1000files"
