#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/setup when packages are missing, for a user who may or may not
# install them: as root it runs apt-get itself; as a user through sudo; a
# user without sudo, or whom sudo refuses, is told what to run as root, and
# apt-get is never said to have failed when it never ran. The tools it asks
# are stand-ins on a PATH of their own (dpkg-query knows no package; id,
# sudo and apt-get do as each case says and note that they ran), so nothing
# is installed and the machine's own sudo plays no part.
#
#   setup_test.sh SOURCE_DIR SCRATCH
set -uo pipefail
setup=$1/scripts/setup
scratch=$2
source "$(dirname "$0")/support/checks.sh"

rm -rf "$scratch"
mkdir -p "$scratch/bin"
for tool in bash cat grep mktemp paste rm; do ln -s "$(command -v $tool)" "$scratch/bin/$tool"; done
stand_in() {
  printf '#!/bin/bash\n%s\n' "$2" >"$scratch/bin/$1"
  chmod +x "$scratch/bin/$1"
}
stand_in dpkg 'echo amd64'
stand_in dpkg-query 'exit 1'
stand_in apt-get "echo \"apt-get \$3\" >>$scratch/ran; [ \"\$APT\" = works ]"

# case: uid, sudo's behaviour (absent, refuses, works), apt-get's (works,
# fails), setup's exit status, what it must say, what ran in order, and
# whether it must say what to run as root.
cases=(
  "0|absent|works|0|setup: done|apt-get update;apt-get install|no"
  "0|absent|fails|1|apt-get failed; the packages above are still missing|apt-get update|no"
  "1000|works|works|0|installing them with sudo apt-get|sudo true;sudo apt-get;apt-get update;sudo apt-get;apt-get install|no"
  "1000|works|fails|1|apt-get failed|sudo true;sudo apt-get;apt-get update|no"
  "1000|absent|works|1|you are not root and there is no sudo here||yes"
  "1000|refuses|works|1|sudo would not run apt-get for you|sudo true|yes"
)
for case in "${cases[@]}"; do
  IFS='|' read -r uid sudo apt status said ran hint <<<"$case"
  stand_in id "echo $uid"
  rm -f "$scratch/bin/sudo" "$scratch/ran"
  case $sudo in
    works) stand_in sudo "echo \"sudo \$1\" >>$scratch/ran; [ \"\$1\" = true ] || \"\$@\"" ;;
    refuses) stand_in sudo "echo \"sudo \$1\" >>$scratch/ran; echo 'not in the sudoers file' >&2; exit 1" ;;
  esac
  output=$(PATH=$scratch/bin APT=$apt "$setup" 2>&1)
  got=$?
  what="as uid $uid, sudo $sudo, apt-get $apt"
  [ $got -eq "$status" ] || fail "$what: exit $got, not $status: $output"
  grep -qF -- "$said" <<<"$output" || fail "$what: does not say \"$said\": $output"
  done_=$(paste -sd ';' "$scratch/ran" 2>/dev/null)
  [ "$done_" = "$ran" ] || fail "$what: ran \"$done_\", not \"$ran\""
  if [ "$hint" = yes ]; then
    grep -q "apt-get failed" <<<"$output" && fail "$what: says apt-get failed, which never ran"
    grep -qF "as root, run:  apt-get install --no-install-recommends g++ make" <<<"$output" ||
      fail "$what: does not say what to run as root: $output"
  fi
done
rm -rf "$scratch"
exit $failed
