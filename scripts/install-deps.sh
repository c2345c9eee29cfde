#!/usr/bin/env bash
# Installs everything kestrow's build and tests need on a fresh Debian 12, as root;
# with --build-only, just what building the Linux program needs (scripts/kestrow.sh).
# Idempotent: when every package is already installed it does nothing and needs
# no network (no apt-get update). Safe to call from .ci/run on every run.
set -euo pipefail

if [ "${1:-}" = "--build-only" ]; then
  PACKAGES=(cmake g++ make libxxhash-dev)
else
  PACKAGES=(
    cmake g++ make libgtest-dev libxxhash-dev xxhash
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    wine wine64
    python3 strace util-linux attr acl e2fsprogs procps tmux
    xfsprogs btrfs-progs exfatprogs exfat-fuse ntfs-3g
    valgrind clang-tidy
    dpkg-dev man-db
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [ "$status" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages already installed"
  exit 0
fi

echo "install-deps: installing: ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"

# Re-check, so a silently skipped package fails loudly here and not in a test.
still=()
for p in "${missing[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || still+=("$p")
done
if [ ${#still[@]} -ne 0 ]; then
  echo "install-deps: still missing after install: ${still[*]}" >&2
  exit 1
fi
echo "install-deps: done"
