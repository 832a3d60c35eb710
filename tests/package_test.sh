#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make deb` as a user runs it: dpkg-buildpackage builds the package and its
# debug symbols from the release tarball, as an ordinary user, with nothing
# installed for it on the way; a build under umask 0022 and one under 0002,
# another time zone and locale give the same bytes; lintian finds no error and no warning; the package holds
# exactly the expected files under /usr, with Debian's own copyright and
# changelog in place of the upstream licence, and depends on what the
# program's libraries need. It is unpacked into ROOT for the tests that run
# the packaged program.
#
#   package_test.sh SOURCE_DIR BUILD_DIR VERSION EXPECTED_FILES ROOT
set -uo pipefail
source_dir=$1
build_dir=$2
version=$3
expected=$4
root=$5
source "$(dirname "$0")/support/checks.sh"
skip() {
  echo "skipped: $*"
  exit 77
}

# The tests are run here, not in the package build: nocheck. What make deb
# needs must be there already, since a test installs nothing.
export DEB_BUILD_OPTIONS=nocheck
missing=$("$source_dir/scripts/setup" --check deb) || skip "$missing (scripts/setup deb installs them)"
command -v lintian >/dev/null || skip "lintian is not installed (scripts/setup test installs it)"

debian_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
[ "${debian_version%-*}" = "$version" ] ||
  fail "debian/changelog's version $debian_version is not of upstream $version"
# Debian dates every file in the package no later than the changelog's
# entry; one dated later than the build leaves the files their build times.
stamp=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Timestamp)
[ "$stamp" -le "$(date +%s)" ] ||
  fail "debian/changelog's entry is dated later than now ($(date -u -d "@$stamp")): the package would hold its files' build times and differ from build to build"
arch=$(dpkg --print-architecture)

# Both builds run as an ordinary user, whose umask applies to every file it
# unpacks (root's does not): run as root, in a copy of the user's own, as
# nobody.
from=$source_dir
into=$build_dir
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || skip "setpriv is not installed, to build as an ordinary user"
  # Outside the build tree, which may lie where nobody cannot reach (root's
  # own home is 0700).
  user_work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-deb-as-user.XXXXXX") || fail "no scratch directory"
  trap 'rm -rf "$user_work"' EXIT
  mkdir -p "$user_work/home" "$user_work/clone"
  # A clone of HEAD; an unpacked source tree (no git checkout) is copied
  # without its build trees.
  if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    git clone -q --no-hardlinks "$source_dir" "$user_work/clone" || fail "cannot clone $source_dir"
  else
    tar -C "$source_dir" --exclude=./build --exclude='./build-*' --exclude='./obj-*' \
      --exclude=./Real_pink_noise.wav -cf - . | tar -C "$user_work/clone" -xf - ||
      fail "cannot copy $source_dir"
  fi
  chown -R 65534:65534 "$user_work"
  from=$user_work/clone
  into=$user_work/clone/build
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$user_work/home")
fi
deb=$into/velmora_${debian_version}_$arch.deb
work=$into/deb
make_deb() {
  "${as_user[@]}" env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$from" deb BUILD="$into" 2>&1
}
rm -rf "$deb" "$root"
log=$(umask 0022 && make_deb) || fail "make deb under umask 0022 failed: $log"
[ -f "$deb" ] || {
  fail "make deb made no $deb"
  exit 1
}
[ -f "$work/velmora-dbgsym_${debian_version}_$arch.deb" ] || fail "make deb made no velmora-dbgsym"
first=$(cd "$work" && sha256sum ./*.deb ./*.dsc ./*.debian.tar.xz)
log=$(umask 0002 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 make_deb) ||
  fail "make deb again, under umask 0002, failed: $log"
again=$(cd "$work" && sha256sum ./*.deb ./*.dsc ./*.debian.tar.xz)
[ "$first" = "$again" ] || fail "make deb under umask 0002 gave other bytes than under 0022: $first / $again"
# The packages where make deb leaves them, as a user who ran it here finds
# them.
[ "$into" = "$build_dir" ] || cp "$into"/velmora_*.deb "$into"/velmora-dbgsym_*.deb "$build_dir/"

# Lintian's notices on stderr (such as about running as root) are not findings.
# AppStream 1.0 (Debian 13) warns that the metainfo names no homepage: the
# project has none to name, so that one warning is let through, as the
# metainfo check does; older lintians do not know the tag. Debian 12's
# lintian knows Policy only up to 4.6.2, and warns of the newer version the
# package follows.
suppress=(--suppress-tags newer-standards-version)
if lintian-explain-tags appstream-metadata-validation-failed >/dev/null 2>&1; then
  suppress=(--suppress-tags newer-standards-version,appstream-metadata-validation-failed)
fi
lintian --fail-on error,warning "${suppress[@]}" "$work/velmora_${debian_version}_$arch.changes" \
  2>/dev/null || fail "lintian finds errors or warnings"

diff -u --label expected --label "in the package" \
  <({
    sed -e '/^#/d' -e '\|^share/doc/velmora/LICENSE$|d' -e 's|^share/doc/velmora/NEWS$|&.gz|' \
      "$expected"
    printf 'share/doc/velmora/%s\n' copyright changelog.Debian.gz
  } | sed 's|^|./usr/|' | sort) \
  <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort) ||
  fail "the package holds other files than expected"

[ "$(dpkg-deb -f "$deb" Version)" = "$debian_version" ] || fail "the package's version is not $debian_version"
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
