#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every console line the program prints is explained in the manual page and
# in the README: the fixed text of each, after the handler's name and before
# any value, wherever it is written (PLAY's table of its lines, a call that
# prints or composes one). The sources are read as one line, since a call
# may wrap before its text. A line of values alone (the reason that follows
# a refusal) is explained with the line it follows.
#
#   console_lines_test.sh SOURCE_DIR MANUAL
set -uo pipefail
source_dir=$1
manual=$2
source "$(dirname "$0")/support/checks.sh"

messages=$(find "$source_dir/src" -name '*.cpp' -exec cat {} + | tr '\n' ' ' |
  grep -oE '"\\n[a-zA-Z_]+\(\):  [^"%]*' |
  sed -E 's/^"\\n[a-z_A-Z]+\(\):  //; s/\\n$//; s/[ :]*$//' | sort -u)
[ -n "$messages" ] || fail "found no console messages in src/"
while IFS= read -r message; do
  [ -n "$message" ] || continue
  zcat -f "$manual" | grep -qF -- "$message" || fail "the manual page does not explain '$message'"
  grep -qF -- "$message" "$source_dir/README.md" || fail "the README does not explain '$message'"
done <<<"$messages"
# GenNoise's "Return code" line has no handler's name before it.
grep -qF 'Return code' "$source_dir/README.md" || fail "the README does not explain 'Return code'"

exit $failed
