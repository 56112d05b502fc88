# Sourced by scripts/setup and scripts/test: installs the Debian packages the
# build needs, only those that are missing.
build_packages=(
  cmake ninja-build g++ pkg-config ccache git
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libyaml-cpp-dev
  libssl-dev zlib1g-dev libicu-dev libfmt-dev
  tar unzip bash
)
test_packages=(libgtest-dev libgmock-dev libcpp-httplib-dev tinyproxy openssl curl)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq || true
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
