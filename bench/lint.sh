#!/usr/bin/env bash
# Times `pkg lint` of a generated package of 10,000 small files (sources,
# docs, a few models) next to reading the same files with `cat`
# (`find -type f | xargs cat`). Prints the mean of each, the lint's files per
# second and the ratio (zuvu-zuzi over cat). Goal: at most 3x the plain read.
# Not part of the test run.
#   bench/lint.sh [path/to/zuvu-zuzi] [runs]   (default: a release build in build/release, 5 runs)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
install_missing "${build_packages[@]}"

exe=$(bench_exe "${1:-}")
runs="${2:-5}"
files=10000
pkg="$work/pkg"
mkdir -p "$pkg"
cat >"$pkg/package.json" <<'JSON'
{"slug": "bench", "version": "1.0.0", "type": "app", "description": "A generated package for the lint benchmark",
 "tags": ["bench"], "dependencies": {}, "hero": {"path": "docs/hero.png"}}
JSON
printf '# Bench\n\n%0300d\n' 0 >"$pkg/README.md"
printf -- '---\nname: bench\ndescription: a: b\n---\n' >"$pkg/SKILL.md"
mkdir -p "$pkg/docs" && echo png >"$pkg/docs/hero.png"
# 9,996 more files in 100 folders: JavaScript, Python and text, about 2 KiB each.
body=$(head -c 1500 /dev/zero | tr '\0' 'x')
n=4
for d in $(seq -w 0 99); do
  mkdir -p "$pkg/src/d$d"
  for f in $(seq -w 0 99); do
    [ "$n" -ge "$files" ] && break
    case $((n % 3)) in
      0) printf "import x from 'react';\nconst s = '%s';\n" "$body" >"$pkg/src/d$d/f$f.js" ;;
      1) printf 'import os\nfrom requests import get\n# %s\n' "$body" >"$pkg/src/d$d/f$f.py" ;;
      2) printf 'see https://vorl.dev/docs %s\n' "$body" >"$pkg/src/d$d/f$f.txt" ;;
    esac
    n=$((n + 1))
  done
done
count=$(find "$pkg" -type f | wc -l)

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" VORL_DUVU_REGISTRY=http://127.0.0.1:9 VORL_DUVU_NO_TELEMETRY=1
mkdir -p "$HOME"
now() { date +%s%N; }
ours_total=0
ref_total=0
for _ in $(seq "$runs"); do
  start=$(now)
  (cd "$pkg" && "$exe" pkg lint --json >"$work/out.json" 2>&1 || true)
  ours_total=$((ours_total + $(now) - start))
  start=$(now)
  (cd "$pkg" && find . -type f -print0 | xargs -0 cat >/dev/null)
  ref_total=$((ref_total + $(now) - start))
done
if ! grep -q '"warnings"' "$work/out.json"; then
  echo "bench/lint.sh: the lint printed no envelope:" >&2
  cat "$work/out.json" >&2
  exit 1
fi

awk -v a="$ours_total" -v b="$ref_total" -v n="$runs" -v files="$count" 'BEGIN {
  printf "pkg lint, %d files: %.1f ms (%.0f files/s)\n", files, a / n / 1e6, files / (a / n / 1e9)
  printf "find | xargs cat, the same files: %.1f ms\n", b / n / 1e6
  printf "ratio zuvu-zuzi / cat = %.2f\n", a / b
}'
