# Sourced by the benchmarks: the release build they measure, a scratch folder
# removed on exit, a stand-in registry built from bench/ and started on
# loopback, and a clean account pointed at it.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"

# The executable to measure: $1 when given, else a release build (no
# sanitizers, no tests) in build/release.
bench_exe() {
  if [ -n "${1:-}" ]; then
    realpath "$1"
    return
  fi
  local build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUVU_TESTS=OFF -DZUVU_SANITIZE=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$build" --target zuvu-zuzi >/dev/null
  echo "$build/zuvu-zuzi"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zuvu-bench-XXXXXX")
server_pid=
bench_cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap bench_cleanup EXIT

# bench_registry NAME [LIBS...]: build/bench/NAME from bench/NAME.cpp (rebuilt
# when the source is newer), linked with cpp-httplib and LIBS.
bench_registry() {
  local name="$1"
  shift
  local bin="$root/build/bench/$name"
  if [ ! -x "$bin" ] || [ "$root/bench/$name.cpp" -nt "$bin" ]; then
    mkdir -p "$root/build/bench"
    # shellcheck disable=SC2046
    g++ -std=c++2b -O2 "$root/bench/$name.cpp" -o "$bin" $(pkg-config --cflags --libs cpp-httplib) "$@" -pthread
  fi
  echo "$bin"
}

# start_registry PROGRAM [ARGS...]: runs it in the background; it prints its
# port on its first line. Sets server_pid and url, and points a clean account
# (no configuration, no token, no report sent) at it.
start_registry() {
  "$@" >"$work/port" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  url="http://127.0.0.1:$(head -n1 "$work/port")"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
  mkdir -p "$HOME"
  export VORL_DUVU_REGISTRY="$url" VORL_DUVU_NO_TELEMETRY=1
  unset VORL_DUVU_TOKEN VORLPKG_TOKEN VORLPKG_REGISTRY http_proxy https_proxy HTTPS_PROXY ALL_PROXY all_proxy
}

# child_cpu_ms: the user + system CPU time, in ms, of the benchmark shell's
# children that have ended so far (read it before and after a side).
child_cpu_ms() {
  local stat
  stat=$(</proc/$$/stat)
  # After "pid (name) " the fields start at the state; cutime and cstime are
  # the 14th and 15th of them.
  read -r -a f <<<"${stat##*) }"
  echo $(((f[13] + f[14]) * 1000 / $(getconf CLK_TCK)))
}

# load_average: the 1-minute load average, to print beside wall-clock figures.
load_average() { cut -d' ' -f1 /proc/loadavg; }

# skill_text LINE: a skill file's bytes, LINE and a line feed; with
# $skill_bytes set (not 0), LINE repeated to that many bytes, so the file
# spans several blocks and each block names its file and version.
skill_text() {
  if [ "${skill_bytes:-0}" -gt 0 ]; then
    local text
    # shellcheck disable=SC2046
    printf -v text "$1\n%.0s" $(seq $((skill_bytes / (${#1} + 1) + 1)))
    printf '%s' "${text:0:skill_bytes}"
  else
    printf '%s\n' "$1"
  fi
}

# delivering_package VERSION: the tarball of a package of that version in
# $work/VERSION.tgz and its digest in $work/VERSION.sha; it places $placed
# files and delivers $skills skills of $per_skill files each (of
# skill_text's bytes).
delivering_package() {
  local src="$work/src-$1" s f i
  rm -rf "$src"
  mkdir -p "$src/files"
  echo '{"name": "bench", "version": "'"$1"'", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}}' \
    >"$src/package.json"
  for ((i = 0; i < placed; i++)); do printf 'placed %d %s\n' "$i" "$1" >"$src/files/p$i.txt"; done
  for ((s = 0; s < skills; s++)); do
    mkdir -p "$src/skills/s$s/ref"
    skill_text "skill $s $1" >"$src/skills/s$s/SKILL.md"
    for ((f = 1; f < per_skill; f++)); do skill_text "ref $f $1" >"$src/skills/s$s/ref/r$f.md"; done
  done
  seal_package "$src" "$1"
}

# seal_package SRC NAME: the folder SRC packed into $work/NAME.tgz, its
# digest in $work/NAME.sha; SRC goes.
seal_package() {
  tar czf "$work/$2.tgz" -C "$1" .
  rm -rf "$1"
  note_digest "$2"
}

# note_digest NAME: the digest of $work/NAME.tgz into $work/NAME.sha.
note_digest() {
  openssl dgst -sha256 -r "$work/$1.tgz" | cut -d' ' -f1 >"$work/$1.sha"
}

# serve_tarball NAME [VERSION]: (re)starts the stand-in registry $registry
# serving seal_package's tarball NAME (as VERSION, default 1.0.0).
serve_tarball() {
  if [ -n "$server_pid" ]; then kill "$server_pid" && wait "$server_pid" 2>/dev/null || true; fi
  rm -f "$work/port"
  start_registry "$registry" install "$work/$1.tgz" "$(cat "$work/$1.sha")" "${2:-1.0.0}"
}

# serve_package VERSION: serves delivering_package's tarball of that version.
serve_package() { serve_tarball "$1" "$1"; }

# A file system of TYPE on an image of SIZE, on a direct-I/O loop device,
# mounted at DIR: loop_disk_make IMAGE TYPE SIZE DIR prints the device.
loop_disk_make() {
  truncate -s "$3" "$1"
  "mkfs.$2" -q "$([ "$2" = xfs ] && echo -f || echo -F)" "$1" >/dev/null
  local dev
  dev=$(losetup -f --show --direct-io=on "$1")
  mount "$dev" "$4"
  echo "$dev"
}
# Undoes loop_disk_make: loop_disk_drop DEVICE DIR IMAGE (no device: only
# the image goes).
loop_disk_drop() {
  if [ -n "$1" ]; then
    umount "$2" 2>/dev/null || umount -l "$2" || true
    losetup -d "$1" || true
  fi
  rm -f "$3"
}
