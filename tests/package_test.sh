#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make deb` as a user runs it: the package is where the README says, lintian
# finds no error and no warning in it, it holds exactly the expected files
# under /usr, and its dependencies were computed from the program's
# libraries. It is unpacked into ROOT for the tests that run the packaged
# program.
#
#   package_test.sh SOURCE_DIR BUILD_DIR VERSION EXPECTED_FILES ROOT
set -uo pipefail
source_dir=$1
build_dir=$2
version=$3
expected=$4
root=$5
source "$(dirname "$0")/support/checks.sh"

deb=$build_dir/velmora_${version}_$(dpkg --print-architecture).deb
rm -rf "$deb" "$root"
log=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$source_dir" deb BUILD="$build_dir" 2>&1) ||
  fail "make deb failed: $log"
[ -f "$deb" ] || {
  fail "make deb made no $deb"
  exit 1
}

# Lintian's notices on stderr (such as about running as root) are not findings.
lintian --fail-on error,warning "$deb" 2>/dev/null || fail "lintian finds errors or warnings"

diff -u --label expected --label "in the package" <(sed 's|^|./usr/|' "$expected" | sort) \
  <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort) ||
  fail "the package holds other files than expected"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
[ "$(dpkg-deb -f "$deb" Section)" = sound ] || fail "the package's section is not sound"
# Each library the program links is named by the package that holds it on
# this release: Debian 13 renamed some for its 64-bit time_t (libgtk-3-0t64).
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/^ *//; s/ .*//')
libraries=/usr/lib/$(dpkg-architecture -q DEB_HOST_MULTIARCH)
for soname in libgtk-3.so.0 libgobject-2.0.so.0 libportaudio.so.2 libsndfile.so.1; do
  holder=$(dpkg-query -S "$libraries/$soname" | sed 's/[:,].*//')
  [ -n "$holder" ] || fail "no package holds $libraries/$soname"
  grep -qx "$holder" <<<"$depends" || fail "Depends does not name $holder ($soname): $depends"
done

dpkg-deb -x "$deb" "$root" || fail "dpkg-deb cannot unpack the package"

exit $failed
