#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The repository holds the project and nothing else: every committed file
# matches a pattern of tests/project_files.txt, and none of what the tools
# and the tests leave behind in the clone (a pid file, ctest's Testing/, a
# plot) is committed or would be, since .gitignore covers it.
#
#   project_files_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
source "$(dirname "$0")/support/checks.sh"
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || {
  echo "skipped: the committed files are git's, and $source_dir is not a git checkout"
  exit 77
}
patterns=$(grep -v -e '^#' -e '^$' "$source_dir/tests/project_files.txt")

# Whether `path` matches `pattern`, name by name.
matches() {
  local path=$1 pattern=$2
  [ "${path//[!\/]/}" = "${pattern//[!\/]/}" ] || return 1
  # shellcheck disable=SC2053
  [[ $path == $pattern ]]
}

while IFS= read -r path; do
  expected=
  while IFS= read -r pattern; do
    if matches "$path" "$pattern"; then
      expected=yes
      break
    fi
  done <<<"$patterns"
  [ -n "$expected" ] || fail "$path is committed, but no pattern in tests/project_files.txt expects it"
done < <(git -C "$source_dir" ls-files)

# What runs leave in the clone is ignored, so that it is never committed.
for left in Testing/Temporary/LastTest.log build/Testing/x tests/Testing/x Real_pink_noise.wav \
  bands.png build-sanitized/x; do
  git -C "$source_dir" check-ignore -q --no-index "$left" ||
    fail "$left, which a run may leave, is not ignored by .gitignore"
done
exit $failed
