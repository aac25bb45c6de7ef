#!/usr/bin/env bash
# Installs what the build, the tests and the tools need. Quiet and quick when
# everything is already there.
set -euo pipefail

packages=(
  g++ make cmake ninja-build pkg-config
  mold        # links the test programs many times faster than ld
  clang-format  # Debian 12's (14): the version the tree is formatted with
  clang libclang-rt-14-dev  # libFuzzer and its sanitizer runtimes (fuzz preset)
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg      # independent decoder and reader for the stream checks
  qemu-user   # runs processor forms this host lacks
  twolame     # peer encoder in the audio benchmark
  mate-backgrounds  # photographs the video encoder's rate tests pan and zoom
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may still run its boot-time upgrades: wait for the package
# lock (up to 15 minutes) instead of failing at once.
apt_opts=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${apt_opts[@]}" update -qq
$sudo apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
