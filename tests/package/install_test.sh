#!/usr/bin/env bash
# Installs the Debian package into a clean root with apt, runs `kestrow`
# from PATH there, finds its manual page, removes the package with apt and
# checks that nothing of it is left.
#
#   tests/package/install_test.sh CPACK BUILD_DIR VERSION [PACKAGE.deb]
#
# Without PACKAGE.deb (or $KESTROW_DEB) the package is made from BUILD_DIR
# with CPACK, into a directory of its own.
#
# The clean root is made here, not bootstrapped: an empty dpkg database,
# the shared libraries that the program loads (copied from this machine),
# each registered as installed under the package that owns it here, and a
# shell to run commands in. apt then has to satisfy the package's Depends
# from those entries alone: a dependency that names no package the program
# needs fails the install, and one that is missing fails the check of the
# Depends line. It takes about a second and needs no network; a
# debootstrap root costs half a minute and a working archive on every
# fresh machine.
#
# Needs root (dpkg owns files as root, chroot), or a user namespace that
# maps the caller to root: then the script runs itself in one. Exits 77
# (skipped) when neither is there.
set -euo pipefail

readonly SKIPPED=77
cpack=${1:?usage: install_test.sh CPACK BUILD_DIR VERSION [PACKAGE.deb]}
build=${2:?usage: install_test.sh CPACK BUILD_DIR VERSION [PACKAGE.deb]}
version=${3:?usage: install_test.sh CPACK BUILD_DIR VERSION [PACKAGE.deb]}
deb=${4:-${KESTROW_DEB:-}}

if [ "$(id -u)" != 0 ]; then
  if [ -z "${KESTROW_IN_USER_NAMESPACE:-}" ] && unshare --map-root-user true 2> /dev/null; then
    KESTROW_IN_USER_NAMESPACE=1 exec unshare --map-root-user bash "$0" "$@"
  fi
  echo "install_test: SKIPPED: needs root or a user namespace"
  exit "$SKIPPED"
fi
for tool in dpkg dpkg-deb dpkg-query apt-get chroot man; do
  command -v "$tool" > /dev/null || { echo "install_test: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrow-install-test-XXXXXX")
if [ -z "${KESTROW_KEEP_TEST_ROOT:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "install_test: keeping $work"
fi
chmod 0755 "$work"
root="$work/root"
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

make_package() {
  if [ -n "$deb" ]; then
    deb=$(realpath "$deb")
    return
  fi
  must cpack "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack"
  deb=$(ls "$work"/cpack/kestrow_*.deb)
}

# The files that `binary` loads, as the dynamic loader resolves them.
loaded_libraries() {
  ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
}

# The package that owns `path` on this machine, as dpkg names it
# ("libc6:amd64" for a package installable for several architectures).
owner_of() {
  local owner
  owner=$(dpkg-query -S "$1" 2> /dev/null || dpkg-query -S "$(realpath "$1")" 2> /dev/null) || return 1
  echo "${owner%%: *}"
}

check_metadata() {
  local field expected actual
  for field in Package:kestrow Version:"$version" Section:utils Priority:optional \
               Architecture:"$(dpkg --print-architecture)"; do
    expected=${field#*:}
    actual=$(dpkg-deb -f "$deb" "${field%%:*}")
    [ "$actual" = "$expected" ] || fail "control field ${field%%:*} is '$actual', not '$expected'"
  done
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description"
  case "$(basename "$deb")" in
    kestrow_"$version"_*.deb) ;;
    *) fail "package file $(basename "$deb") does not carry version $version" ;;
  esac
}

# Every package that owns a library the program loads must be in Depends.
check_depends() {
  local program=$1 depends library owner pattern
  depends=$(dpkg-deb -f "$deb" Depends)
  [ -n "$depends" ] || { fail "the package has no Depends"; return; }
  for library in $(loaded_libraries "$program"); do
    owner=$(owner_of "$library") || { fail "no package here owns $library"; continue; }
    owner=${owner%%:*}
    # A package name may hold regular expressions' own characters (libstdc++6).
    pattern=$(printf '%s' "$owner" | sed 's/[][\.*^$+?(){}|]/\\&/g')
    echo ",$depends" | grep -Eq "(^|,) *$pattern( |,|$)" || fail "Depends ($depends) lacks $owner, which owns $library"
  done
}

check_contents() {
  dpkg-deb -c "$deb" > "$work/contents.txt"
  local path
  for path in ./usr/bin/kestrow ./usr/share/man/man1/kestrow.1.gz ./usr/share/doc/kestrow/README.md \
              ./usr/share/doc/kestrow/LICENSE ./usr/share/doc/kestrow/copyright; do
    awk -v p="$path" '$NF == p { found = 1 } END { exit !found }' "$work/contents.txt" \
      || fail "the package lacks $path" "$work/contents.txt"
  done
  awk '$NF !~ /^\.\/usr\// && $NF != "./" { bad = 1 } END { exit bad }' "$work/contents.txt" \
    || fail "the package has files outside /usr" "$work/contents.txt"
  awk '$2 != "root/root" { bad = 1 } END { exit bad }' "$work/contents.txt" \
    || fail "the package has files not owned by root" "$work/contents.txt"
  grep -q nomanifest "$work/contents.txt" && fail "the package has a test fixture" "$work/contents.txt"
  return 0
}

# Copies `path` into the root at the same place, following links.
copy_into_root() {
  mkdir -p "$root$(dirname "$1")"
  cp -L "$1" "$root$1"
}

# Registers each package that owns one of `libraries` as installed, with
# no dependencies of its own and the copied files as its contents.
register_owners() {
  local library owner
  : > "$root/var/lib/dpkg/status"
  for library in "$@"; do
    owner=$(owner_of "$library") || { fail "no package here owns $library"; exit 1; }
    if [ ! -e "$root/var/lib/dpkg/info/$owner.list" ]; then
      dpkg-query -W -f='Package: ${Package}\nStatus: install ok installed\nVersion: ${Version}\nArchitecture: ${Architecture}\nMulti-Arch: ${Multi-Arch}\nMaintainer: ${Maintainer}\nDescription: ${binary:Summary}\n\n' \
        "$owner" | sed '/^[A-Za-z-]*: $/d' >> "$root/var/lib/dpkg/status"
    fi
    echo "$library" >> "$root/var/lib/dpkg/info/$owner.list"
  done
}

# apt's configuration for the root: its own directories and sources (none),
# nothing of this machine's configuration.
write_apt_config() {
  mkdir -p "$root/etc/apt/apt.conf.d" "$root/etc/apt/preferences.d" "$root/etc/apt/sources.list.d" \
           "$root/var/lib/apt/lists/partial" "$root/var/cache/apt/archives/partial" "$root/var/log/apt"
  : > "$root/etc/apt/sources.list"
  cat > "$work/apt.conf" <<EOF
Dir "$root/";
Dir::State::status "$root/var/lib/dpkg/status";
Dir::Bin::dpkg "$(command -v dpkg)";
DPkg::Options { "--root=$root"; "--log=$root/var/log/dpkg.log"; "--path-include=*"; };
Debug::NoLocking "true";
APT::Sandbox::User "root";
EOF
}

make_root() {
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
           "$root/var/lib/dpkg/alternatives" "$root/bin" "$root/work/out" "$root/tmp"
  : > "$root/var/lib/dpkg/available"
  chmod 1777 "$root/tmp"
  write_apt_config
  local shell
  shell=$(realpath /bin/sh)
  # The program is not installed yet: what it loads is what the packaged
  # copy loads, which `ldd` tells from the package's own file.
  dpkg-deb -x "$deb" "$work/unpacked"
  local libraries library
  mapfile -t libraries < <({ loaded_libraries "$work/unpacked/usr/bin/kestrow"; loaded_libraries "$shell"; } | sort -u)
  for library in "${libraries[@]}"; do
    copy_into_root "$library"
  done
  register_owners "${libraries[@]}"
  cp "$shell" "$root/bin/sh"
}

apt_in_root() {
  APT_CONFIG="$work/apt.conf" DEBIAN_FRONTEND=noninteractive apt-get -q -y "$@"
}

# A file with a part that is a multiple of 64 KiB and a tail below it.
make_source_file() {
  head -c $((3 * 65536 + 1000)) /dev/urandom > "$root/work/sample.bin"
}

check_program_runs() {
  local status=0
  make_source_file
  chroot "$root" /bin/sh -c 'command -v kestrow' > "$work/which.txt" 2>&1 || true
  [ "$(cat "$work/which.txt")" = /usr/bin/kestrow ] || fail "kestrow is not /usr/bin/kestrow on PATH" "$work/which.txt"

  chroot "$root" /bin/sh -c 'cd /work && PATH=/usr/bin:/bin exec kestrow sample.bin out/' \
    > "$work/run.out" 2> "$work/run.err" || status=$?
  [ "$status" = 0 ] || fail "kestrow sample.bin out/ ended with status $status" "$work/run.err"
  cmp -s "$root/work/sample.bin" "$root/work/out/sample.bin" || fail "the copy differs from its source" "$work/run.out"
  grep -qx "'sample.bin' -> 'out/sample.bin'" "$work/run.out" || fail "no mapping line" "$work/run.out"

  status=0
  chroot "$root" /bin/sh -c 'cd /work && PATH=/usr/bin:/bin exec kestrow sample.bin out/' \
    > "$work/again.out" 2> "$work/again.err" || status=$?
  [ "$status" = 3 ] || fail "copying onto the existing target ended with status $status, not 3" "$work/again.err"
  cmp -s "$root/work/sample.bin" "$root/work/out/sample.bin" || fail "the existing target was changed"

  status=0
  chroot "$root" /bin/sh -c 'PATH=/usr/bin:/bin exec kestrow' > "$work/usage.out" 2> "$work/usage.err" || status=$?
  [ "$status" = 1 ] || fail "kestrow without arguments ended with status $status, not 1" "$work/usage.err"
  grep -qx 'Usage: kestrow srcfiles... dstdir' "$work/usage.err" || fail "no usage line" "$work/usage.err"
}

check_manual_page() {
  local page="$root/usr/share/man/man1/kestrow.1.gz"
  [ "$(man -M "$root/usr/share/man" -w kestrow 2> "$work/man-w.err")" = "$page" ] \
    || fail "man does not find kestrow(1) in the root's manual" "$work/man-w.err"
  MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" > "$work/man.txt" 2> "$work/man.err" || fail "man -l failed" "$work/man.err"
  [ -s "$work/man.err" ] && fail "man -l warned" "$work/man.err"
  grep -q 'kestrow \[options\] srcfiles\.\.\. dstdir' "$work/man.txt" || fail "the page has no synopsis" "$work/man.txt"
  grep -q "^kestrow $version " "$work/man.txt" || fail "the page's footer does not show version $version" "$work/man.txt"
}

check_removed() {
  local status
  status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' kestrow 2> /dev/null || true)
  case "$status" in
    "" | "unknown ok not-installed" | "purge ok not-installed" | "deinstall ok not-installed") ;;
    *) fail "after purge the package is '$status'" ;;
  esac
  # Nothing else lives under /usr in the root: all of it was the package's.
  if [ -e "$root/usr" ]; then
    find "$root/usr" > "$work/left.txt"
    fail "files are left after the purge" "$work/left.txt"
  fi
}

t0=$(date +%s.%N)
make_package
check_metadata
check_contents
make_root
check_depends "$work/unpacked/usr/bin/kestrow"
t1=$(date +%s.%N)
must apt-install apt_in_root install "$deb"
must dpkg-verify dpkg --root="$root" --verify kestrow
check_program_runs
check_manual_page
t2=$(date +%s.%N)
must apt-purge apt_in_root purge kestrow
check_removed
t3=$(date +%s.%N)

awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" \
  'BEGIN { printf "install_test: package and root %.2f s, install and run %.2f s, removal %.2f s\n", b - a, c - b, d - c }'
if [ "$failed" != 0 ]; then
  echo "install_test: $failed check(s) failed" >&2
  exit 1
fi
echo "install_test: $(basename "$deb") installed, ran and was removed cleanly"
