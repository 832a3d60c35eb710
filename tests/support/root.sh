# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# A clean Debian root of another suite, for the scripts that build or test
# in one (tests/other_release.sh, tests/debian_package.sh): its sources from
# the mirror apt here already uses, made by mmdebstrap, and entered in
# namespaces of its own, so that however a part ends nothing it mounted
# stays mounted and nothing it started goes on running. Sourced, as root.

# Runs "$@" as the first process of namespaces of its own (mounts, PIDs),
# for at most $1 seconds. When it ends, the kernel ends every other process
# there and drops every mount; unshare ends it when unshare ends, and setpriv
# ends timeout and unshare when the script ends, however that happens (an
# interrupt, a kill). The time limit is kept outside the namespace: some
# timeouts (coreutils 9.10) exit at once when they are a namespace's first
# process.
contained() {
  local limit=$1
  shift
  setpriv --pdeathsig KILL timeout --kill-after=30 "$limit" \
    setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child --propagation private "$@" &
  wait $!
}
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Sets `sources` to the apt lines of suite $1 (main, its updates and, where
# apt here has one, its security archive) on the Debian archive as apt here
# has it: what `apt-get update` would fetch, which needs no package lists
# yet. Any suite's archive serves the others; on testing and unstable there
# is no security archive, and the root goes without. Returns 1 when apt's
# sources name no Debian archive.
debian_sources() {
  local suite=$1 indexes archive security
  local names='bookworm|trixie|forky|duke|sid|oldstable|stable|testing|unstable'
  indexes=$(apt-get update --print-uris |
    sed -nE "s|^'([^']*)/dists/([^/]*)/main/binary-[^/]*/Packages[^']*'.*|\1 \2|p")
  archive=$(awk -v names="^($names)\$" '$2 ~ names { print $1; exit }' <<<"$indexes")
  security=$(awk -v names="^($names)-security\$" '$2 ~ names { print $1; exit }' <<<"$indexes")
  [ -n "$archive" ] || return 1
  sources=("deb $archive $suite main" "deb $archive $suite-updates main")
  [ -z "$security" ] || sources+=("deb $security $suite-security main")
}

# make_root LIMIT LOG ROOT SUITE SOURCE... -- MMDEBSTRAP_OPTION...
# Makes ROOT with mmdebstrap in at most LIMIT seconds, its output in LOG;
# mmdebstrap mounts /proc, /sys and /dev in the root for its hooks, and
# stops services from starting there while packages are installed. On
# failure the end of LOG is shown.
make_root() {
  local limit=$1 log=$2 root=$3 suite=$4
  shift 4
  local sources=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    sources+=("$1")
    shift
  done
  shift
  if ! contained "$limit" mmdebstrap --mode=root "$@" "$suite" "$root" "${sources[@]}" \
    >"$log" 2>&1 </dev/null; then
    tail -80 "$log" >&2
    return 1
  fi
}

# enter_root LIMIT ROOT STEPS [--net] [NAME=VALUE...]
# Runs STEPS (bash, -euo pipefail) in ROOT for at most LIMIT seconds, with
# only PATH, HOME, LANG, DEBIAN_FRONTEND and the NAME=VALUE given in its
# environment. The root is a mount point of its own, as a system's / is,
# with /proc, and /tmp and /dev/shm on tmpfs as Debian 13 has them, and
# the machine's /dev/fuse where it has one (for the tests' FUSE file); with
# --net, in a network of its own with only a loopback.
enter_root() {
  local limit=$1 root=$2 steps=$3 net=()
  shift 3
  if [ "${1:-}" = --net ]; then
    net=(--net)
    shift
  fi
  # shellcheck disable=SC2016 # expanded by the shell inside
  contained "$limit" "${net[@]}" bash -c '
set -euo pipefail
root=$1
steps=$2
own_network=$3
shift 3
[ -z "$own_network" ] || ip link set lo up
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
if [ -c /dev/fuse ]; then
  [ -e "$root/dev/fuse" ] || touch "$root/dev/fuse"
  mount --bind /dev/fuse "$root/dev/fuse"
fi
exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" /bin/bash -euo pipefail -c "$steps"
' bash "$root" "$steps" "${net[*]}" "$@"
}
