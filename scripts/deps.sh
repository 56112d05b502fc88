# Sourced by scripts/setup and scripts/test: installs the Debian packages the
# build needs, only those that are missing.
build_packages=(
  cmake ninja-build g++ pkg-config ccache git
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libyaml-cpp-dev
  libssl-dev zlib1g-dev libicu-dev libfmt-dev
  tar unzip bash
)
# Without the certificate authorities the installed program cannot verify the
# public registry's certificate.
runtime_packages=(ca-certificates)
# tinyproxy-bin is the proxy program alone, without the daemon package's
# service that would start at install time.
# clang-14: the test build reads every source with clang in syntax-only mode,
# so what the fuzz build's compiler rejects is found by every test run.
# mount (losetup), e2fsprogs, btrfs-progs, exfatprogs and exfat-fuse: the
# end-to-end tests mount those file systems on loop devices where they run as
# root; util-linux: setpriv and prlimit, to run as a user would; strace: fault
# injection and the checks of the flush order; time: the peak memory of a run
# (the proof that a large file is judged and placed in bounded memory).
test_packages=(libgtest-dev libgmock-dev libcpp-httplib-dev tinyproxy-bin openssl curl clang-format clang-14
  mount e2fsprogs btrfs-progs exfatprogs exfat-fuse util-linux strace time bindfs sshfs openssh-server
  rclone python3-fusepy)
# scripts/fuzz: clang with libFuzzer and the sanitizers' runtimes.
fuzz_packages=(clang-14 libclang-rt-14-dev)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "$(basename "$0"): these packages are missing, and installing them needs root (there is no sudo here)." >&2
      echo "Run as root:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      echo "then run $(basename "$0") again." >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get update -qq; then
    echo "$(basename "$0"): apt-get update failed (see above); installing from the package lists already here" >&2
  fi
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
