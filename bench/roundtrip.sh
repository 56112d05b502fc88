#!/usr/bin/env bash
# Times what one registry command costs, each next to a reference program:
#   - start-up: `zuvu-zuzi --version` next to `git --version`;
#   - one request round trip: `zuvu-zuzi api /x` next to `curl -s` of the same
#     URL, both against a standalone fake registry on loopback. This pair runs
#     when the `api` command answers; before it exists only start-up is timed.
# Prints both ratios (zuvu-zuzi's mean over the reference's). Not part of the
# test run.
#   bench/roundtrip.sh [path/to/zuvu-zuzi]   (default: a release build in build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing "${build_packages[@]}" libcpp-httplib-dev curl hyperfine

exe="${1:-}"
if [ -z "$exe" ]; then
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUVU_TESTS=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$build" >/dev/null
  exe="$build/zuvu-zuzi"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zuvu-bench-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The fake registry, built beside the release build.
registry="$root/build/bench/fake_registry"
if [ ! -x "$registry" ] || [ "$root/bench/fake_registry.cpp" -nt "$registry" ]; then
  mkdir -p "$root/build/bench"
  # shellcheck disable=SC2046
  g++ -std=c++2b -O2 "$root/bench/fake_registry.cpp" -o "$registry" $(pkg-config --cflags --libs cpp-httplib) -pthread
fi
"$registry" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
url="http://127.0.0.1:$port"

# A clean account: no configuration, no token, no report sent.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"
export VORL_DUVU_REGISTRY="$url" VORL_DUVU_NO_TELEMETRY=1
unset VORL_DUVU_TOKEN VORLPKG_TOKEN VORLPKG_REGISTRY http_proxy https_proxy HTTPS_PROXY ALL_PROXY all_proxy

# Mean in seconds of command $2 in hyperfine's JSON file $1.
mean() {
  sed -n 's/.*"mean": *\([0-9.eE+-]*\).*/\1/p' "$1" | sed -n "${2}p"
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

hyperfine -N --warmup 5 --runs 200 --export-json "$work/startup.json" \
  "$exe --version" "git --version"
start_ours=$(mean "$work/startup.json" 1)
start_ref=$(mean "$work/startup.json" 2)

round_line="request round trip: not timed, \`zuvu-zuzi api /x\` does not answer yet"
if "$exe" api /x >/dev/null 2>&1; then
  hyperfine -N --warmup 5 --runs 200 --export-json "$work/roundtrip.json" \
    "$exe api /x" "curl -s $url/x"
  rt_ours=$(mean "$work/roundtrip.json" 1)
  rt_ref=$(mean "$work/roundtrip.json" 2)
  round_line="request round trip: zuvu-zuzi api /x / curl -s = $(ratio "$rt_ours" "$rt_ref")"
fi

echo
echo "start-up: zuvu-zuzi --version / git --version = $(ratio "$start_ours" "$start_ref")"
echo "$round_line"
