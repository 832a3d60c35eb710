#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The program's own options answer and exit without a display; GTK's
# options still reach GTK; an option nobody knows is refused. PROGRAM is
# the build's or an installed one.
#
#   command_line_test.sh PROGRAM VERSION
set -uo pipefail
case $1 in
  */*) program=$(realpath "$1") ;;
  *) program=$1 ;;
esac
version=$2
source "$(dirname "$0")/support/checks.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs the program with no display to open, so that any attempt to open its
# window fails at once; sets status, out and err.
run() {
  (cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$program" "$@" \
    >"$scratch/out" 2>"$scratch/err")
  status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

run --version
[ $status -eq 0 ] || fail "--version exited $status: $err"
[ "$out" = "velmora $version" ] || fail "--version printed '$out', not 'velmora $version'"
[ -z "$err" ] || fail "--version wrote to stderr: $err"

# option | what its help must list
for row in "--help|--version" "--help|--help-gtk" "-h|--help-all" "--help-gtk|--display=DISPLAY" \
  "--help-all|--class="; do
  option=${row%%|*}
  listed=${row#*|}
  run "$option"
  [ $status -eq 0 ] || fail "$option exited $status: $err"
  grep -qF -- "$listed" <<<"$out" || fail "$option does not list $listed: $out"
done

# GTK's --display is GTK's: the window is asked of the display it names.
run --display=:4242
[ $status -eq 1 ] || fail "--display=:4242 exited $status, not 1 as GTK does without a display"
grep -qF ':4242' <<<"$err" || fail "--display=:4242 did not reach GTK: $err"

run --no-such-option
[ $status -eq 2 ] || fail "--no-such-option exited $status, not 2"
grep -qF -- '--no-such-option' <<<"$err" || fail "--no-such-option is not named: $err"
[ -z "$out" ] || fail "--no-such-option wrote to stdout: $out"

left=$(find "$scratch" -mindepth 1 ! -name out ! -name err)
[ -z "$left" ] || fail "the options left files behind: $left"
exit $failed
