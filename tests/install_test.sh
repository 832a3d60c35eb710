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

# A fresh make of its own, as from a shell, not a part of ours; its build
# step is taken as done (-o build), since the tree under test is built and
# may be running its tests: installing must not configure or build it again.
make_install() {
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
    make -s -C "$source_dir" -o build install BUILD="$build_dir" "$@" >/dev/null
}
marker=$default_root/.before
touch "$marker"
make_install PREFIX=/usr DESTDIR="$root" || fail "make install PREFIX=/usr DESTDIR=$root failed"
make_install DESTDIR="$default_root" || fail "make install DESTDIR=$default_root failed"
changed=$(find "$build_dir" -maxdepth 1 -name CMakeCache.txt -newer "$marker"
  find "$build_dir" -name '*.o' -newer "$marker" | head -n 3)
[ -z "$changed" ] || fail "make install configured or built the tree under test again: $changed"
rm "$marker"

for staged in "$root:usr" "$default_root:usr/local"; do
  dir=${staged%%:*}
  prefix=${staged#*:}
  diff -u --label expected --label "installed under /$prefix" \
    <(sed -e '/^#/d' -e "s|^|$prefix/|" "$expected" | sort) \
    <(cd "$dir" && find . ! -type d | sed 's|^\./||' | sort) ||
    fail "make install under /$prefix installs other files than expected"
  odd=$(cd "$dir" && find . -mindepth 1 \( -type d ! -perm 755 \) -o \
    \( -type f ! -path "./$prefix/bin/*" ! -perm 644 \) -o \( -path "./$prefix/bin/*" ! -perm 755 \))
  [ -z "$odd" ] || fail "under /$prefix, wrong modes: $odd"
done

# Compressed at the most and without a name or a time stamp: the same bytes
# from the same source, every time.
cmp -s <(gzip -9 -n -c "$build_dir/data/velmora.1") "$root/usr/share/man/man1/velmora.1.gz" ||
  fail "share/man/man1/velmora.1.gz is not the build's data/velmora.1 compressed with gzip -9 -n"
for file in NEWS LICENSE; do
  cmp -s "$source_dir/$file" "$root/usr/share/doc/velmora/$file" ||
    fail "share/doc/velmora/$file is not the source's $file"
done

exit $failed
