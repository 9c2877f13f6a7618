#!/usr/bin/env bash
# Installs the Debian packages a build configuration needs, only those that
# are missing, and says which.
#   deps.sh GROUP...   groups: build asan windows format bench package forward service
set -euo pipefail

packages=()
for group in "$@"; do
  case $group in
    build) packages+=(cmake ninja-build g++ binutils pkg-config libgtest-dev libgmock-dev
                      libbenchmark-dev libcli11-dev nlohmann-json3-dev libsqlite3-dev libssl-dev
                      librelp-dev libgnutls28-dev) ;;
    asan) packages+=(clang libclang-rt-14-dev) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
                        dpkg-dev tcl make gcc xz-utils  # SQLite, made from its source
                        wine64 wine googletest) ;;
    format) packages+=(clang-format) ;;
    bench) packages+=(inotify-tools fatrace linux-perf) ;;  # the file monitor bench's peers, perf
    package) packages+=(dpkg-dev lintian logrotate) ;;  # the package: its dependencies, its checks
    # The forwarding tests' collector, with RELP and TLS, and certtool for
    # their certificates.
    forward) packages+=(rsyslog rsyslog-relp rsyslog-gnutls gnutls-bin) ;;
    # The service test: a minimal Debian made and booted with systemd.
    service) packages+=(debootstrap systemd-container) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
