#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Tandrel need, and only those
# that are missing. Safe to run any number of times; uses sudo only when not already root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev liblo-dev liboscpack-dev
  qt6-base-dev fonts-dejavu-core
  # ip, for the tests that bring up the loopback interface of a network namespace of their own
  iproute2
)
# Extra groups, chosen by the caller: e.g. `install-deps.sh interop`.
for group in "$@"; do
  case "$group" in
    interop)
      # Xvfb, for the relay with a window on a display of the tests' own
      packages+=(liblo-tools python3-liblo xvfb)
      # A Node.js from another source ships its own npm and conflicts with Debian's npm package.
      command -v node >/dev/null || packages+=(nodejs)
      command -v npm >/dev/null || packages+=(npm)
      ;;
    # callgrind for instruction counts, perf for the scheduler's record of the relay's threads.
    bench) packages+=(valgrind linux-perf) ;;
    # The formatter and the static analyser of `make lint`.
    lint) packages+=(clang-format clang-tidy) ;;
    screenshot) packages+=(xvfb xauth x11-utils imagemagick xdotool) ;;
    # Building the Debian package and the distribution's own checks of what it ships.
    package) packages+=(debhelper lintian desktop-file-utils appstream man-db debootstrap xvfb) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q -o DPkg::Lock::Timeout=600
"${sudo[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
