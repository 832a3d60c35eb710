#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole of `make test` once more on the other supported Debian release,
# in a clean root of its own, as a user of that release meets it: on Debian
# 12 the root is Debian 13 (trixie), on Debian 13 it is Debian 12 (bookworm),
# and on testing or unstable it is Debian 13. scripts/setup installs the
# packages there; then `make test` (the builds elsewhere with that release's
# compilers, the main tests, the sanitizer runs, the package), the package
# installed with apt and the installed program's window test. The root comes
# from the mirror that apt here already uses, and has /tmp on a tmpfs as
# Debian 13 does.
#
# Each part runs in namespaces of its own (tests/support/root.sh; the tests
# also in a network with only a loopback). A root that failed is removed,
# unless KEEP_ROOT=yes.
#
# The root with its packages installed is kept as a tarball in WORK, named by
# what decides its contents (scripts/setup, how it is made, the mirror), so
# that a second run only unpacks it; without it the root is made anew. With
# --root-only, the script stops once that tarball is there; with --check,
# once it knows that it can run here.
#
#   tests/other_release.sh WORK [--root-only | --check]
#
# OTHER_RELEASE=bookworm or trixie picks the release; OTHER_SKIP_TESTS names
# builds elsewhere that the run in the root leaves out (its SKIP_TESTS).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "$1")
root_only=${2:-}
say() { echo "other release: $*"; }
refuse() {
  echo "other release: $*" >&2
  echo "other release: to leave this stage out: make test OTHER_RELEASE=none" >&2
  exit 1
}

# Making a root and mounting in it takes root; CI is root already. What the
# stage leaves in WORK is given back to the user who ran it through sudo,
# so that make clean can remove it.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null ||
    refuse "making the other release's root takes root, and there is no sudo here: run make test as root"
  sudo -v 2>/dev/null ||
    refuse "making the other release's root takes root, and sudo does not let $(id -un) run it: run make test as root"
  exec sudo OTHER_RELEASE="${OTHER_RELEASE:-}" OTHER_SKIP_TESTS="${OTHER_SKIP_TESTS:-}" \
    KEEP_ROOT="${KEEP_ROOT:-}" CI="${CI:-}" "$0" "$@"
fi
give_back() {
  if [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ] && [ -d "$work" ]; then
    chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$work" || true
  fi
}
trap give_back EXIT

# The mounts are made in a mount namespace of its own, which must not pass
# them back: that takes a / that is a mount point, made private there. In a
# plain chroot / is a directory of the system outside, whose mounts would
# receive them and keep them after the stage.
if ! mountpoint -q /; then
  refuse "/ is not a mount point (a plain chroot?), so the root's mounts could reach the system" \
    "outside and stay there. Make it one before entering (mount --bind DIR DIR), or run make test" \
    "in a container or on the machine itself."
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  refuse "cannot make a mount namespace here ($(unshare --mount --propagation private true 2>&1))." \
    "In a container that takes CAP_SYS_ADMIN (docker run --privileged, podman run --privileged)."
fi

# The release here, from /etc/os-release (testing and unstable have no
# VERSION_ID), and the one to test.
version=$(. /etc/os-release && echo "${VERSION_ID:-}")
case "${OTHER_RELEASE:-auto}" in
  auto | "")
    case $version in
      13) suite=bookworm ;;
      *) suite=trixie ;;
    esac
    ;;
  bookworm | trixie) suite=$OTHER_RELEASE ;;
  *) refuse "OTHER_RELEASE=$OTHER_RELEASE: bookworm, trixie, auto or none" ;;
esac
case $suite in
  bookworm) number=12 ;;
  trixie) number=13 ;;
esac
[ "$version" != "$number" ] || refuse "this is Debian $number already; OTHER_RELEASE=auto picks the other"

helper=$source_dir/tests/support/root.sh
# shellcheck source=support/root.sh
source "$helper"
debian_sources "$suite" ||
  refuse "apt's sources name no Debian archive (a suite's main component) to take $suite from"
# --check: only whether the stage can run here, asked before anything is
# built, so that a machine where it cannot says so at once.
if [ "$root_only" = --check ]; then
  say "Debian $number can be tested here"
  exit 0
fi

make_root=(--variant=apt --include=make
  --customize-hook='cp "$VELMORA_SETUP" "$1/root/setup"'
  --customize-hook='chroot "$1" /root/setup test'
  --customize-hook='rm "$1/root/setup"'
  # PipeWire's ALSA plugin, which the tests unpack from its package (it
  # conflicts with pulseaudio), fetched while the root has a network. It is
  # the one package kept in apt's cache: mmdebstrap's own cleanup, which
  # would empty the cache after these hooks, is told to leave it.
  --customize-hook='chroot "$1" sh -c "apt-get clean && cd /var/cache/apt/archives &&
    apt-get download -q pipewire-alsa=\$(dpkg-query -W -f=\\\${Version} pipewire-bin) &&
    rm -f /var/cache/apt/*.bin"'
  --skip=cleanup/apt/cache)
key=$({
  cat "$source_dir/scripts/setup" "$helper"
  printf '%s\n' "$suite" "${make_root[@]}" "${sources[@]}"
} | sha256sum | cut -c 1-16)
cache=$work/root-$suite-$key.tar.zst
root=$work/root
mkdir -p "$work"
# A root left by an earlier run that was killed; its mounts ended with it.
rm -rf --one-file-system "$root"
remove_root() {
  if [ "${KEEP_ROOT:-}" = yes ] && [ -d "$root" ]; then
    echo "other release: the Debian $number root is kept in $root (KEEP_ROOT=yes)" >&2
  else
    rm -rf --one-file-system "$root" "$work/making-root.tar.zst"
  fi
}
trap 'remove_root; give_back' EXIT

started=$SECONDS
if [ -f "$cache" ] && [ "$root_only" = --root-only ]; then
  say "the Debian $number root with its packages is in $cache"
  exit 0
elif [ -f "$cache" ]; then
  say "the Debian $number ($suite) root with its packages, from $cache"
  mkdir "$root"
  tar --zstd -xpf "$cache" -C "$root"
else
  say "making a Debian $number ($suite) root from ${sources[*]}"
  rm -f "$work"/root-*.tar.zst
  log=$work/making-root.log
  if ! VELMORA_SETUP="$source_dir/scripts/setup" make_root 900 "$log" "$root" "$suite" \
    "${sources[@]}" -- "${make_root[@]}"; then
    echo "other release: could not make the $suite root" >&2
    exit 1
  fi
  say "made the root, $(chroot "$root" dpkg-query -W | wc -l) packages"
  tar --zstd -cpf "$work/making-root.tar.zst" -C "$root" .
  mv "$work/making-root.tar.zst" "$cache"
  if [ "$root_only" = --root-only ]; then
    say "root made in $((SECONDS - started)) s, kept in $cache"
    exit 0
  fi
fi
say "root ready after $((SECONDS - started)) s"

# The project's own files, not the build trees of this checkout (nor of an
# unpacked source tree that is no git checkout).
mkdir "$root/velmora"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    tar -C "$source_dir" --null -T - --ignore-failed-read -cf - | tar -C "$root/velmora" -xf -
else
  tar -C "$source_dir" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$root/velmora" -xf -
fi

# Inside the root, as a user would: setup finds everything installed, then
# the whole of make test but this stage, the package that it built installed
# by apt (from the file alone: the root has no package lists), and the
# installed program's window test. The window test runs the program under its
# packaged root, which here is the root itself.
steps='
set -x
cd /velmora
# The PipeWire ALSA plugin package fetched with the root: without it the
# tests through that plugin would skip.
ls /var/cache/apt/archives/pipewire-alsa_*.deb
make test OTHER_RELEASE=none SKIP_TESTS="$SKIP_TESTS"
apt-get install -y --no-install-recommends ./build/velmora_*.deb
[ "$(dpkg-query -S /usr/bin/velmora)" = "velmora: /usr/bin/velmora" ]
rm -rf build/tests/packaged-root
ln -s / build/tests/packaged-root
timeout 120 build/tests/window_test --gtest_filter="From/InstalledWindow.*/Package"
'
tested=$SECONDS
status=0
enter_root 3000 "$root" "$steps" --net CI="${CI:-}" SKIP_TESTS="${OTHER_SKIP_TESTS:-}" || status=$?
say "make test in the root took $((SECONDS - tested)) s, $((SECONDS - started)) s in all"
if [ $status -ne 0 ]; then
  echo "other release: FAILED in the Debian $number ($suite) root (exit $status)" >&2
  exit $status
fi
say "passed in the Debian $number ($suite) root"
