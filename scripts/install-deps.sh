#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the run command need (only the
# missing ones). Pass extra package names to install them too (the benchmarks do).
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev clang-format clang-tidy
  libasio-dev nlohmann-json3-dev libfast-float-dev libgtest-dev libgmock-dev libbenchmark-dev
  curl iproute2 util-linux procps python3 python3-jsonschema valgrind chromium
  tmux zsh groff-base llvm ruby "$@")
# npm fetches the compiler of the macOS check (scripts/macos-check.sh), whose programs llvm's
# llvm-objdump and llvm-nm read.
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_=""
  [ "$(id -u)" -eq 0 ] || sudo_="sudo"
  $sudo_ apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_ apt-get install -y --no-install-recommends "${missing[@]}"
fi
