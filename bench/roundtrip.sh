#!/usr/bin/env bash
# Times what one registry command costs, each next to a reference program:
#   - start-up: `zuvu-zuzi --version`, `--help` and a usage error, each next
#     to `git --version` in the same run (none of them sends a request);
#   - one request round trip: `zuvu-zuzi api /x` next to `curl -s` of the same
#     URL, both against a standalone fake registry on loopback. This pair runs
#     when the `api` command answers; before it exists only start-up is timed.
# Prints both ratios (zuvu-zuzi's mean over the reference's), the round
# trip's also in CPU time (user + system), and the load average around the
# run. Not part of the test run.
#   bench/roundtrip.sh [path/to/zuvu-zuzi]   (default: a release build in build/release)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev curl hyperfine

exe=$(bench_exe "${1:-}")
start_registry "$(bench_registry fake_registry)"

# Field $2 (mean, user or system: seconds) of command $3 in hyperfine's JSON
# file $1.
field() {
  sed -n "s/.*\"$2\": *\([0-9.eE+-]*\).*/\1/p" "$1" | sed -n "${3}p"
}
mean() { field "$1" mean "$2"; }
# The sum of its arguments.
add() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; print s }' "$@"; }
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

load_before=$(load_average)
# A usage error ends with status 2, so failures are not fatal here (-i).
hyperfine -N -i --warmup 5 --runs 200 --export-json "$work/startup.json" \
  "git --version" "$exe --version" "$exe --help" "$exe --no-such-option"
start_ref=$(mean "$work/startup.json" 1)
start_version=$(mean "$work/startup.json" 2)
start_help=$(mean "$work/startup.json" 3)
start_usage=$(mean "$work/startup.json" 4)

round_line="request round trip: not timed, \`zuvu-zuzi api /x\` does not answer yet"
if "$exe" api /x >/dev/null 2>&1; then
  # The two programs differ by a few percent, less than this machine drifts
  # over one block of 200 runs: ten rounds of 20 runs each, the programs
  # taking turns at going first, and the means of all rounds compared.
  rt_ours=0
  rt_ref=0
  cpu_ours=0
  cpu_ref=0
  ours_cmd="$exe api /x"
  ref_cmd="curl -s $url/x"
  for round in $(seq 10); do
    if [ $((round % 2)) -eq 1 ]; then
      order=("$ours_cmd" "$ref_cmd") ours=1 ref=2
    else
      order=("$ref_cmd" "$ours_cmd") ours=2 ref=1
    fi
    hyperfine -N --warmup 3 --runs 20 --style none --export-json "$work/roundtrip.json" "${order[@]}" >/dev/null
    rt_ours=$(add "$rt_ours" "$(mean "$work/roundtrip.json" $ours)")
    rt_ref=$(add "$rt_ref" "$(mean "$work/roundtrip.json" $ref)")
    cpu_ours=$(add "$cpu_ours" "$(field "$work/roundtrip.json" user $ours)" "$(field "$work/roundtrip.json" system $ours)")
    cpu_ref=$(add "$cpu_ref" "$(field "$work/roundtrip.json" user $ref)" "$(field "$work/roundtrip.json" system $ref)")
  done
  round_line="request round trip: zuvu-zuzi api /x / curl -s = $(ratio "$rt_ours" "$rt_ref")"
  round_line+=" (CPU user+sys $(ratio "$cpu_ours" "$cpu_ref"))"
fi

echo
echo "start-up: zuvu-zuzi --version / git --version = $(ratio "$start_version" "$start_ref")"
echo "start-up: zuvu-zuzi --help / git --version = $(ratio "$start_help" "$start_ref")"
echo "start-up: zuvu-zuzi usage error / git --version = $(ratio "$start_usage" "$start_ref")"
echo "$round_line"
echo "load average $load_before before, $(load_average) after"
