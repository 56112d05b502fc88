#!/usr/bin/env bash
# How an install's cost grows with the package: a table of packages of
# 100 / 1,000 / 10,000 / 50,000 small files (512 bytes each, 100 a folder)
# and of 1 / 10 / 100 / 1,000 MB (files of 1 MiB, incompressible), each
# installed from a loopback registry into a fresh prefix by zuvu-zuzi, by an
# earlier build given by its path, and by the plain pipeline on the same
# tarball: `curl -o`, `openssl dgst -sha256`, `tar xzf`, `sync -f`. The
# three take turns. Prints, per row, the median wall-clock time and the mean
# CPU of each, the ratios of zuvu-zuzi to both, and the load average; the
# ratio should be no higher at the large end than at the small end. Runs
# where $TMPDIR lies (a tmpfs or a disk: say which when quoting figures).
# Not part of the test run.
#   bench/growth.sh path/to/earlier/zuvu-zuzi [path/to/zuvu-zuzi] [runs]
#   (default: a release build in build/release, 5 runs; ROWS picks rows by
#   name, e.g. ROWS="100f 1000f 1MB")
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev curl openssl

if [ -z "${1:-}" ]; then
  echo "usage: bench/growth.sh path/to/earlier/zuvu-zuzi [path/to/zuvu-zuzi] [runs]" >&2
  exit 2
fi
earlier=$(realpath "$1")
exe=$(bench_exe "${2:-}")
runs="${3:-5}"
rows="${ROWS:-100f 1000f 10000f 50000f 1MB 10MB 100MB 1000MB}"
registry=$(bench_registry fake_registry)
now() { date +%s%N; }
export VORLPKG_ALLOW_UNSIGNED=1

# package NAME: the tarball of the row NAME ("<N>f": N files of 512 bytes,
# 100 a folder; "<N>MB": N files of 1 MiB).
package() {
  local src="$work/src-$1" count size i
  case "$1" in
    *f) count=${1%f} size=512 ;;
    *MB) count=${1%MB} size=1048576 ;;
  esac
  # Written straight into the tarball where python3 is at hand: a shell
  # loop takes minutes over 50,000 files.
  if command -v python3 >/dev/null; then
    python3 "$root/bench/growth_tarball.py" "$work/$1.tgz" "$count" "$size"
    note_digest "$1"
    return
  fi
  mkdir -p "$src"
  echo '{"name": "bench", "version": "1.0.0"}' >"$src/package.json"
  for ((i = 0; i < count; i++)); do
    mkdir -p "$src/d$((i / 100))"
    head -c "$size" /dev/urandom >"$src/d$((i / 100))/f$i.bin"
  done
  seal_package "$src" "$1"
}

# median of the numbers on stdin
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%-8s %10s %10s %10s %8s %8s %10s %10s %10s %s\n' row ours_ms earlier_ms pipe_ms "/earlier" "/pipe" \
  ours_cpu earlier_cpu pipe_cpu load
for row in $rows; do
  package "$row"
  serve_tarball "$row"
  declare -A wall=() cpu=()
  for side in ours earlier pipe; do
    wall[$side]=""
    cpu[$side]=0
  done
  for ((i = 0; i < runs; i++)); do
    for side in ours earlier pipe; do
      rm -rf "$work/run"
      mkdir -p "$work/run/out"
      c=$(child_cpu_ms)
      start=$(now)
      case "$side" in
        pipe)
          curl -s -o "$work/run/pkg.tgz" "$url/dl/pkg.tgz"
          openssl dgst -sha256 "$work/run/pkg.tgz" >/dev/null
          tar xzf "$work/run/pkg.tgz" -C "$work/run/out"
          sync -f "$work/run/out"
          ;;
        *)
          bin=$exe
          [ "$side" = earlier ] && bin=$earlier
          (cd "$work/run" && VORLPKG_PREFIX="$work/run/vorl_modules" "$bin" pkg install bench --json >/dev/null)
          ;;
      esac
      wall[$side]+="$(($(now) - start)) "
      cpu[$side]=$((cpu[$side] + $(child_cpu_ms) - c))
    done
  done
  rm -rf "$work/run" "$work/$row.tgz"
  o=$(tr ' ' '\n' <<<"${wall[ours]}" | grep . | median)
  e=$(tr ' ' '\n' <<<"${wall[earlier]}" | grep . | median)
  p=$(tr ' ' '\n' <<<"${wall[pipe]}" | grep . | median)
  awk -v r="$row" -v o="$o" -v e="$e" -v p="$p" -v co="${cpu[ours]}" -v ce="${cpu[earlier]}" -v cp="${cpu[pipe]}" \
    -v n="$runs" -v l="$(load_average)" 'BEGIN {
    printf "%-8s %10.1f %10.1f %10.1f %8.2f %8.2f %10.1f %10.1f %10.1f %s\n",
      r, o / 1e6, e / 1e6, p / 1e6, o / e, o / p, co / n, ce / n, cp / n, l
  }'
done
