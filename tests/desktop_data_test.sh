#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The launcher, the AppStream metadata and the manual page as the desktop's
# own tools read them, and in step with the program and its version.
#
#   desktop_data_test.sh SOURCE_DIR VERSION
set -uo pipefail
source_dir=$1
version=$2
data=$source_dir/data
id=org.velmora.velmora
source "$(dirname "$0")/support/checks.sh"

# desktop-file-validate exits 0 on warnings and hints: anything it says fails.
said=$(desktop-file-validate "$data/$id.desktop" 2>&1) || fail "desktop-file-validate exited $?"
[ -z "$said" ] || fail "desktop-file-validate: $said"
# AppStream 1.0 wants the developer named in <developer>, a tag that older
# releases (0.16 on Debian 12) do not know and note as an unknown tag: there
# that one note is let through, and nothing else.
metainfo=$data/$id.metainfo.xml
appstream=$(appstreamcli --version | sed -n 's/^AppStream version: //p')
if dpkg --compare-versions "$appstream" ge 1.0; then
  appstreamcli validate --no-net --strict --explain "$metainfo" ||
    fail "appstreamcli $appstream rejects the metainfo"
else
  said=$(appstreamcli validate --no-net --explain "$metainfo" 2>&1) ||
    fail "appstreamcli $appstream rejects the metainfo: $said"
  said=$(appstreamcli validate --no-net --strict "$metainfo" | grep -E '^[EWI]: ' |
    grep -vxE "I: $id:[0-9]+: unknown-tag developer")
  [ -z "$said" ] || fail "appstreamcli $appstream --strict: $said"
fi
# As lintian runs it: any warning from groff or man is a fault in the page.
said=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z "$data/velmora.1" 2>&1 >/dev/null)
[ -z "$said" ] || fail "the manual page: $said"

# What the launcher and the metadata name is there to install.
icon=$(sed -n 's/^Icon=//p' "$data/$id.desktop")
[ -f "$data/$icon.svg" ] || fail "the launcher's icon '$icon' is not data/$icon.svg"
launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' \
  "$data/$id.metainfo.xml")
[ -f "$data/$launchable" ] || fail "the metainfo launches '$launchable', which is not in data/"

# One version everywhere: the build's, the changelog's latest entry, the
# metadata's latest release and the manual page's footer.
changelog=$(dpkg-parsechangelog -l "$data/changelog" -S Version)
[ "$changelog" = "$version" ] || fail "the changelog's latest entry is $changelog, not $version"
release=$(grep -o -m 1 '<release version="[^"]*"' "$data/$id.metainfo.xml" | cut -d '"' -f 2)
[ "$release" = "$version" ] || fail "the metainfo's latest release is $release, not $version"
grep -q "^\.TH VELMORA 1 .* \"Velmora $version\"" "$data/velmora.1" ||
  fail "the manual page's header does not name Velmora $version"

# Every console message the program prints is explained in the manual: the
# fixed text of each, after the handler's name and before any value. The
# sources are read as one line, since a call may wrap before its text.
messages=$(find "$source_dir/src" -name '*.cpp' -exec cat {} + | tr '\n' ' ' |
  grep -oE 'say\( *"\\n[^"%]*' |
  sed -E 's/^say\( *"\\n//; s/^[a-z_A-Z]+\(\):  //; s/\\n$//; s/[ :]*$//' | sort -u)
[ -n "$messages" ] || fail "found no console messages in src/"
while IFS= read -r message; do
  if [ -z "$message" ]; then
    fail "a console message in src/ has no text of its own in its first string"
  elif ! grep -qF -- "$message" "$data/velmora.1"; then
    fail "the manual page does not explain '$message'"
  fi
done <<<"$messages"

exit $failed
