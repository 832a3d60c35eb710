#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The project in a clean Debian 13 (trixie) root of its own, as a user of that
# release meets it: scripts/setup installs its packages there, then the build,
# the main tests, `make deb`, the package installed with apt and the installed
# program's window test. The root comes from the mirror that apt here already
# uses, and has /tmp on a tmpfs as Debian 13 does.
#
# Each part runs in namespaces of its own (mounts, PIDs; the tests also
# network, with only a loopback): however it ends, nothing it mounted stays
# mounted and nothing it started goes on running.
#
# The root with its packages installed is kept as a tarball in WORK, named by
# what decides its contents (scripts/setup, how it is made, the mirror), so that
# a second run only unpacks it; without it the root is made anew. With
# --root-only, the script stops once that tarball is there.
#
#   tests/debian13.sh WORK [--root-only]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "$1")
root_only=${2:-}
suite=trixie
jobs=$(nproc)

# Making a root and mounting in it takes root; CI is root already.
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"

# Runs "$@" as the first process of namespaces of its own (mounts, PIDs).
# When it ends, the kernel ends every other process there and drops every
# mount; unshare ends it when unshare ends, and setpriv ends unshare when
# this script ends, however that happens (an interrupt, a kill, a timeout).
contained() {
  setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child --propagation private "$@" &
  wait $!
}
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The archive and the security archive as apt here has them: the addresses
# that serve this release's own suite and its -security suite.
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
targets=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages')
archive=$(awk -v suite="$release" '$2 == suite { print $1; exit }' <<<"$targets")
security=$(awk -v suite="$release-security" '$2 == suite { print $1; exit }' <<<"$targets")
if [ -z "$archive" ]; then
  echo "debian13: apt's sources name no archive for $release to take $suite from" >&2
  exit 1
fi
sources=("deb $archive $suite main" "deb $archive $suite-updates main")
[ -z "$security" ] || sources+=("deb $security $suite-security main")

# mmdebstrap mounts /proc, /sys and /dev in the root for its hooks, and
# stops services from starting there while packages are installed.
make_root=(mmdebstrap --mode=root --variant=apt --include=make
  --customize-hook='cp "$VELMORA_SETUP" "$1/root/setup"'
  --customize-hook='chroot "$1" /root/setup test'
  --customize-hook='rm "$1/root/setup"'
  "$suite")
key=$({
  cat "$source_dir/scripts/setup"
  printf '%s\n' "${make_root[@]}" "${sources[@]}"
} | sha256sum | cut -c 1-16)
cache=$work/root-$key.tar.zst
root=$work/root
mkdir -p "$work"
# A root left by an earlier run that failed; its mounts ended with it.
rm -rf --one-file-system "$root"

started=$SECONDS
if [ -f "$cache" ] && [ "$root_only" = --root-only ]; then
  echo "debian13: the root with its packages is in $cache"
  exit 0
elif [ -f "$cache" ]; then
  echo "debian13: the root with its packages, from $cache"
  mkdir "$root"
  tar --zstd -xpf "$cache" -C "$root"
else
  echo "debian13: making a $suite root from ${sources[*]}"
  rm -f "$work"/root-*.tar.zst "$work"/making-root.tar.zst
  log=$work/making-root.log
  if ! VELMORA_SETUP="$source_dir/scripts/setup" contained timeout 900 "${make_root[@]}" \
    "$root" "${sources[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "debian13: could not make the $suite root" >&2
    exit 1
  fi
  echo "debian13: made the root, $(chroot "$root" dpkg-query -W | wc -l) packages"
  tar --zstd -cpf "$work/making-root.tar.zst" -C "$root" .
  mv "$work/making-root.tar.zst" "$cache"
  if [ "$root_only" = --root-only ]; then
    rm -rf --one-file-system "$root"
    echo "debian13: root made in $((SECONDS - started)) s, kept in $cache"
    exit 0
  fi
fi
echo "debian13: root ready after $((SECONDS - started)) s"

# The project's own files, not the build trees of this checkout.
mkdir "$root/velmora"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  tar -C "$source_dir" --null -T - --ignore-failed-read -cf - | tar -C "$root/velmora" -xf -

# Inside the root, as a user would: setup finds everything installed, the
# build and its tests, the package built and installed by apt (from the file
# alone: the root has no package lists), and the installed program's window
# test. The window test runs the program under its packaged root, which here
# is the root itself.
steps='
cd /velmora
scripts/setup test
make build
(cd build && ctest --output-on-failure -j "$JOBS")
make deb
apt-get install -y --no-install-recommends ./build/velmora_*.deb
[ "$(dpkg-query -S /usr/bin/velmora)" = "velmora: /usr/bin/velmora" ]
rm -rf build/tests/packaged-root
ln -s / build/tests/packaged-root
timeout 120 build/tests/window_test --gtest_filter="From/InstalledWindow.*/Package"
'
inside='
set -euo pipefail
root=$1
ip link set lo up
mount -t proc proc "$root/proc"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
exec timeout 900 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 CI="${CI:-}" JOBS="$2" DEBIAN_FRONTEND=noninteractive \
  /bin/bash -euo pipefail -xc "$3"
'
tested=$SECONDS
status=0
contained --net bash -c "$inside" bash "$root" "$jobs" "$steps" || status=$?
echo "debian13: build and tests in the root took $((SECONDS - tested)) s, $((SECONDS - started)) s in all"
if [ $status -ne 0 ]; then
  echo "debian13: FAILED in the $suite root (exit $status); it is left in $root" >&2
  exit $status
fi
rm -rf --one-file-system "$root"
echo "debian13: passed in the $suite root"
