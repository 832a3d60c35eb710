#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make install` as a user or a packager runs it: exactly the expected files
# under PREFIX (/usr/local unless told), all inside DESTDIR, with the modes
# and the compressed bytes that a package wants. The staging under /usr is
# left in ROOT for the tests that run the installed program.
#
#   install_test.sh SOURCE_DIR BUILD_DIR ROOT EXPECTED_FILES
set -uo pipefail
source_dir=$1
build_dir=$2
root=$3
expected=$4
source "$(dirname "$0")/support/checks.sh"
default_root=$(mktemp -d)
trap 'rm -rf "$default_root"' EXIT
rm -rf "$root"

# A fresh make of its own, as from a shell, not a part of ours.
make_install() {
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
    make -s -C "$source_dir" install BUILD="$build_dir" "$@" >/dev/null
}
make_install PREFIX=/usr DESTDIR="$root" || fail "make install PREFIX=/usr DESTDIR=$root failed"
make_install DESTDIR="$default_root" || fail "make install DESTDIR=$default_root failed"

for staged in "$root:usr" "$default_root:usr/local"; do
  dir=${staged%%:*}
  prefix=${staged#*:}
  diff -u --label expected --label "installed under /$prefix" \
    <(sed "s|^|$prefix/|" "$expected" | sort) \
    <(cd "$dir" && find . ! -type d | sed 's|^\./||' | sort) ||
    fail "make install under /$prefix installs other files than expected"
  odd=$(cd "$dir" && find . -mindepth 1 \( -type d ! -perm 755 \) -o \
    \( -type f ! -path "./$prefix/bin/*" ! -perm 644 \) -o \( -path "./$prefix/bin/*" ! -perm 755 \))
  [ -z "$odd" ] || fail "under /$prefix, wrong modes: $odd"
done

# Compressed at the most and without a name or a time stamp: the same bytes
# from the same source, every time.
for pair in "velmora.1:share/man/man1/velmora.1.gz" "changelog:share/doc/velmora/changelog.gz"; do
  cmp -s <(gzip -9 -n -c "$source_dir/data/${pair%%:*}") "$root/usr/${pair#*:}" ||
    fail "${pair#*:} is not data/${pair%%:*} compressed with gzip -9 -n"
done

exit $failed
