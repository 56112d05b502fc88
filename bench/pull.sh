#!/usr/bin/env bash
# Times an incremental `repo pull` of a 4,000-file working copy in which 1,900
# small files changed (each fetched on its own, fewer than half changed so no
# archive), next to five `curl` processes fetching 380 of the same URLs each
# over kept-alive connections (`xargs -P5 -n380 curl`). Both run against the
# same loopback registry, alternately, each from a fresh copy of the working
# copy. Prints the mean of each and the ratio (zuvu-zuzi over curl). Not part
# of the test run.
#   bench/pull.sh [path/to/zuvu-zuzi] [runs]   (default: a release build in build/release, 10 runs)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev curl

exe=$(bench_exe "${1:-}")
runs="${2:-10}"
registry=$(bench_registry pull_registry -lcrypto)
start_registry "$registry" serve
"$registry" copy "$work/pristine"
"$registry" urls "$url" >"$work/urls"

now() { date +%s%N; }
ours_total=0
ref_total=0
for i in $(seq "$runs"); do
  rm -rf "$work/wc" && cp -a "$work/pristine" "$work/wc"
  start=$(now)
  "$exe" repo pull acme/bench --dir "$work/wc" --json >"$work/out.json"
  ours_total=$((ours_total + $(now) - start))
  if ! grep -q '"changed": 1900' "$work/out.json"; then
    echo "bench/pull.sh: the pull did not fetch the 1,900 changed files:" >&2
    cat "$work/out.json" >&2
    exit 1
  fi
  start=$(now)
  xargs -P5 -n380 curl -s <"$work/urls" >/dev/null
  ref_total=$((ref_total + $(now) - start))
done

awk -v a="$ours_total" -v b="$ref_total" -v n="$runs" 'BEGIN {
  printf "repo pull, 1,900 of 4,000 files changed: %.1f ms\n", a / n / 1e6
  printf "xargs -P5 -n380 curl, the same 1,900 URLs: %.1f ms\n", b / n / 1e6
  printf "ratio zuvu-zuzi / curl = %.2f\n", a / b
}'
