#!/usr/bin/env bash
# Times an incremental `repo pull` of a 4,000-file working copy in which 1,900
# small files changed (each fetched on its own, fewer than half changed so no
# archive), next to two references against the same loopback registry:
#   the network floor: five `curl` processes fetching 380 of the same URLs
#     each over kept-alive connections (`xargs -P5 -n380 curl`) into /dev/null;
#   the same work: one `curl` of the recursive listing, `git hash-object
#     --stdin-paths` over the working copy's 4,000 files, then five `curl -K`
#     processes writing 380 of the 1,900 files each into place over kept-alive
#     connections.
# The three run alternately, the pull and the same work each from a fresh
# copy of the working copy. Prints the mean of each and the pull's ratio to
# both references. Not part of the test run.
#   bench/pull.sh [path/to/zuvu-zuzi] [runs]   (default: a release build in build/release, 10 runs)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev curl git

exe=$(bench_exe "${1:-}")
runs="${2:-10}"
registry=$(bench_registry pull_registry -lcrypto)
start_registry "$registry" serve
"$registry" copy "$work/pristine"
"$registry" urls "$url" >"$work/urls"

# The same work's fetch: five curl configurations of 380 files each, every
# URL with the path in the working copy it is written to.
prefix="$url/api/pages/acme/bench/files/"
split -l 380 -d "$work/urls" "$work/urls."
for part in "$work"/urls.[0-9]*; do
  while read -r u; do
    printf 'url = "%s"\noutput = "%s"\n' "$u" "$work/same/${u#"$prefix"}"
  done <"$part" >"$part.curlrc"
done

same_work() {
  curl -sf "$url/api/pages/acme/bench/files?recursive=1" -o "$work/listing.json"
  (cd "$work/same" && find . -type f -print | git hash-object --stdin-paths >/dev/null)
  local pids=()
  for config in "$work"/urls.*.curlrc; do
    curl -sf -K "$config" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
}

now() { date +%s%N; }
ours_total=0
floor_total=0
same_total=0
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
  floor_total=$((floor_total + $(now) - start))
  rm -rf "$work/same" && cp -a "$work/pristine" "$work/same"
  start=$(now)
  same_work
  same_total=$((same_total + $(now) - start))
  if ! cmp -s "$work/same/d0/f0.txt" "$work/wc/d0/f0.txt"; then
    echo "bench/pull.sh: the same-work reference did not write the changed files" >&2
    exit 1
  fi
done

awk -v a="$ours_total" -v f="$floor_total" -v s="$same_total" -v n="$runs" -v load="$(load_average)" 'BEGIN {
  printf "repo pull, 1,900 of 4,000 files changed: %.1f ms\n", a / n / 1e6
  printf "network floor, xargs -P5 -n380 curl of the 1,900 URLs: %.1f ms\n", f / n / 1e6
  printf "same work, listing + git hash-object of 4,000 files + 5 curl -K writing the 1,900: %.1f ms\n", s / n / 1e6
  printf "ratio zuvu-zuzi / network floor = %.2f\n", a / f
  printf "ratio zuvu-zuzi / same work = %.2f (goal: at most 1.00)\n", a / s
  printf "load average at the end: %s\n", load
}'
