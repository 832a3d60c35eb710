#!/usr/bin/env bash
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
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/^ *//; s/ .*//')
for library in libgtk-3-0 libportaudio2 libsndfile1; do
  grep -qx "$library" <<<"$depends" || fail "Depends does not name $library: $depends"
done

dpkg-deb -x "$deb" "$root" || fail "dpkg-deb cannot unpack the package"

exit $failed
