#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian source package as a distribution builds it: from the release
# tarball (make dist) and debian/, in a clean root of SUITE (bookworm,
# trixie) that holds only what mmdebstrap's buildd variant and the
# Build-Depends bring, by an ordinary user, with no network. Then a second
# build in another path, under another umask, time zone and locale, which
# must give the same bytes; lintian on the whole upload; and autopkgtest of
# the installed package in that root. The root comes from the mirror apt
# here already uses.
#
# Each part runs in namespaces of its own (tests/support/root.sh; the builds
# also in a network with only a loopback). The results are left in
# WORK/SUITE/out.
#
#   tests/debian_package.sh SUITE WORK
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
suite=$1
work=$(realpath -m "$2")/$suite

[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"

# shellcheck source=support/root.sh
source "$source_dir/tests/support/root.sh"
# The suite's main archive alone, from the mirror apt here uses.
debian_sources "$suite" || {
  echo "debian_package: apt's sources name no Debian archive to take $suite from" >&2
  exit 1
}

# The release tarball and HEAD's debian/, as a packager has them.
version=$(sed -n 's/^project(velmora VERSION \([^ ]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
make -s -C "$source_dir" dist BUILD="$work/dist" >/dev/null
rm -rf --one-file-system "$work/root"
mkdir -p "$work/root" "$work/out"
root=$work/root

echo "debian_package: making a clean $suite root (buildd) from ${sources[0]}"
started=$SECONDS
# The Build-Depends are installed as apt-get build-dep installs them; lintian
# and autopkgtest come after the builds.
VELMORA_DIST="$work/dist/velmora-$version.tar.gz" VELMORA_SOURCE="$source_dir" \
  make_root 1200 "$work/root.log" "$root" "$suite" "${sources[0]}" -- \
  --variant=buildd --skip=cleanup/apt/lists \
  --customize-hook='mkdir -p "$1/build/a"' \
  --customize-hook='cp "$VELMORA_DIST" "$1/build/a/velmora_'"$version"'.orig.tar.gz"' \
  --customize-hook='tar -xzf "$VELMORA_DIST" -C "$1/build/a"' \
  --customize-hook='git -C "$VELMORA_SOURCE" archive --prefix=debian/ HEAD:debian | tar -x -C "$1/build/a/velmora-'"$version"'"' \
  --customize-hook='find "$1/build/a/velmora-'"$version"'/debian" -exec touch -h -d @$(git -C "$VELMORA_SOURCE" log -1 --format=%ct) {} +' \
  --customize-hook='chroot "$1" apt-get build-dep -y --no-install-recommends ./build/a/velmora-'"$version" \
  --customize-hook='chroot "$1" useradd --create-home builder' \
  --customize-hook='chroot "$1" chown -R builder: /build' ||
  { echo "debian_package: no root" >&2; exit 1; }
echo "debian_package: root made in $((SECONDS - started)) s"

# $1: the steps, run in the root; then --net for a network of its own.
in_root() {
  enter_root 3600 "$root" "$@"
}

build='
cd /build/a/velmora-'"$version"'
runuser -u builder -- env HOME=/home/builder LANG=C.UTF-8 TZ=UTC \
  DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc
'
started=$SECONDS
in_root "$build" --net >"$work/build-a.log" 2>&1 ||
  { tail -80 "$work/build-a.log" >&2; echo "debian_package: the build failed" >&2; exit 1; }
echo "debian_package: built without network as builder in $((SECONDS - started)) s"

again='
mkdir -p /build/b/elsewhere
cp /build/a/velmora_'"$version"'.orig.tar.gz /build/b/elsewhere/
cd /build/b/elsewhere
tar -xzf velmora_'"$version"'.orig.tar.gz
cp -r --preserve=timestamps /build/a/velmora-'"$version"'/debian velmora-'"$version"'/
rm -rf velmora-'"$version"'/debian/velmora velmora-'"$version"'/debian/.debhelper velmora-'"$version"'/debian/tmp
chown -R builder: /build/b
cd velmora-'"$version"'
runuser -u builder -- bash -c "umask 0002 && env HOME=/home/builder LC_ALL=C TZ=Pacific/Kiritimati \
  DEB_BUILD_OPTIONS=\"nocheck parallel=$(nproc)\" dpkg-buildpackage -us -uc"
'
started=$SECONDS
in_root "$again" --net >"$work/build-b.log" 2>&1 ||
  { tail -80 "$work/build-b.log" >&2; echo "debian_package: the second build failed" >&2; exit 1; }
echo "debian_package: built again elsewhere in $((SECONDS - started)) s"
status=0
for deb in "$root"/build/a/*.deb; do
  cmp "$deb" "$root/build/b/elsewhere/${deb##*/}" || status=1
  echo "debian_package: $(sha256sum "$deb" | sed "s|$root/build/a/||")"
done
[ $status -eq 0 ] || { echo "debian_package: the two builds differ" >&2; exit 1; }
cp "$root"/build/a/velmora_* "$root"/build/a/velmora-dbgsym_* "$work/out/"

check='
apt-get install -y --no-install-recommends lintian autopkgtest >/dev/null
cd /build/a
status=0
# AppStream 1.0 (Debian 13) warns that the metainfo names no homepage: the
# project has none to name, so that one warning is let through, as the
# project'"'"'s own metainfo check does; older lintians do not know the tag.
# Debian 12'"'"'s lintian knows Policy only up to 4.6.2, and warns of the
# newer version the package follows.
suppress="--suppress-tags newer-standards-version"
if lintian-explain-tags appstream-metadata-validation-failed >/dev/null 2>&1; then
  suppress="--suppress-tags newer-standards-version,appstream-metadata-validation-failed"
fi
runuser -u builder -- lintian --pedantic -E -I --fail-on error,warning $suppress velmora_*.changes || status=$?
echo "lintian: exit $status"
autopkgtest --output-dir /tmp/autopkgtest velmora_*.changes -- null || status=$?
exit $status
'
started=$SECONDS
in_root "$check" >"$work/check.log" 2>&1 || status=$?
echo "debian_package: lintian and autopkgtest in $((SECONDS - started)) s"
grep -E '^[EWIPX]: ' "$work/check.log" || true
tail -5 "$work/check.log"
[ $status -eq 0 ] || { echo "debian_package: lintian or autopkgtest FAILED" >&2; exit $status; }
rm -rf --one-file-system "$root"
echo "debian_package: passed on $suite"
