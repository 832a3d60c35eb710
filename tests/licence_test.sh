#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Velmora is MIT-licensed, and says so where a reader or a licence scanner
# looks: an SPDX line at the top of every source, script and build file
# (after the #! or <?xml line where there is one), the licence's text in
# LICENSE, and the same licence in the copyright file and the metainfo.
#
#   licence_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
source "$(dirname "$0")/support/checks.sh"
cd "$source_dir" || exit 1

# Build trees (make's, a package build's) and packaging work files are not
# the project's sources; the package's own rules are.
files=$(find . \( -name .git -o -name 'build*' -o -name 'obj-*' -o -path ./debian \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.sh' -o -name '*.cmake' \
  -o -name CMakeLists.txt -o -name Makefile -o -perm -u+x \) -print | sort)
[ -d debian ] && files+=$'\n'$(find ./debian/rules ./debian/tests -type f -perm -u+x | sort)
[ "$(wc -l <<<"$files")" -gt 20 ] || fail "found only these source files: $files"
while IFS= read -r file; do
  top=$(head -n 2 "$file")
  case $top in
    '#!'* | '<?xml'*) top=$(sed -n 2p <<<"$top") ;;
    *) top=$(head -n 1 <<<"$top") ;;
  esac
  grep -qE '^(//|#) SPDX-License-Identifier: MIT$' <<<"$top" ||
    fail "$file does not start with an SPDX-License-Identifier: MIT line"
done <<<"$files"

grep -q '^Permission is hereby granted, free of charge' LICENSE 2>/dev/null ||
  fail "LICENSE does not hold the MIT licence"
grep -qx '<project_license>MIT</project_license>' <(sed 's/^ *//' data/*.metainfo.xml*) ||
  fail "the metainfo does not give MIT as the project's licence"
for copyright in data/copyright debian/copyright; do
  [ -f "$copyright" ] || continue
  # DEP-5: the paragraph for every file names the licence whose text follows.
  whole=$(awk -v RS= '/^Files: \*\n/' "$copyright" | sed -n 's/^License: //p')
  [ "$whole" = Expat ] || fail "$copyright does not license every file as Expat (MIT)"
  grep -q '^ Permission is hereby granted, free of charge' "$copyright" ||
    fail "$copyright does not hold the Expat licence's text"
done

exit $failed
