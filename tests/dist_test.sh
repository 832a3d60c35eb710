#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make dist` makes the release tarball from the committed tree alone: the
# files of HEAD, but for the Debian packaging and the project's own CI,
# under velmora-VERSION/, with nothing of a build tree or the working
# tree's changes, and the same bytes each time.
#
#   dist_test.sh SOURCE_DIR VERSION SCRATCH_DIR
set -uo pipefail
source_dir=$1
version=$2
scratch=$3
source "$(dirname "$0")/support/checks.sh"
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || {
  echo "skipped: make dist packs the committed tree with git, and $source_dir is not a git checkout"
  exit 77
}
rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
make_dist() {
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$source_dir" dist BUILD="$scratch/$1" 2>&1
}
tarball=velmora-$version.tar.gz
log=$(make_dist a) || fail "make dist failed: $log"
log=$(umask 0002 && TZ=Pacific/Kiritimati make_dist b) || fail "make dist again failed: $log"
cmp -s "$scratch/a/$tarball" "$scratch/b/$tarball" || fail "two make dist runs differ"

diff -u --label "HEAD, without debian/ and .ci/" --label "$tarball" \
  <(git -C "$source_dir" ls-tree -r --name-only HEAD | grep -v -e '^debian/' -e '^\.ci/' |
    sed "s|^|velmora-$version/|" | LC_ALL=C sort) \
  <(tar -tzf "$scratch/a/$tarball" | grep -v '/$' | LC_ALL=C sort) ||
  fail "the tarball holds other files than HEAD's"
# What a release unpacks to is readable by all, whoever made it.
odd=$(tar -tvzf "$scratch/a/$tarball" | awk '$1 !~ /^(-rw-r--r--|-rwxr-xr-x|drwxr-xr-x)$/' | head -n 3)
[ -z "$odd" ] || fail "the tarball has other modes than 644 and 755: $odd"
exit $failed
