#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The launcher, the AppStream metadata and the manual page as the desktop's
# own tools read them, and in step with the program and its release: the
# files a build made, or those a package installed.
#
#   desktop_data_test.sh SOURCE_DIR VERSION DATE LAUNCHER METAINFO MANUAL
set -uo pipefail
source_dir=$1
version=$2
date=$3
launcher=$4
metainfo=$5
manual=$6
data=$source_dir/data
id=org.velmora.velmora
source "$(dirname "$0")/support/checks.sh"

# desktop-file-validate exits 0 on warnings and hints: anything it says fails.
said=$(desktop-file-validate "$launcher" 2>&1) || fail "desktop-file-validate exited $?"
[ -z "$said" ] || fail "desktop-file-validate: $said"
# The metainfo names no homepage or screenshot: the project has no web
# site of its own yet, and an address on someone else's domain would send
# users there. AppStream 1.0 warns of a desktop application without a
# homepage; that one warning is let through, as a pedantic note, and
# nothing else. Older releases (0.16 on Debian 12) do not know the
# <developer> tag that 1.0 wants and note it as unknown: there that one
# note is let through. Holding no URL, the metainfo validates the same
# with the network as without it, so both are checked.
appstream=$(appstreamcli --version | sed -n 's/^AppStream version: //p')
for net in --no-net ""; do
  if dpkg --compare-versions "$appstream" ge 1.0; then
    appstreamcli validate $net --strict --explain --override=url-homepage-missing=pedantic \
      "$metainfo" || fail "appstreamcli $appstream ${net:-with the network} rejects the metainfo"
  else
    said=$(appstreamcli validate $net --explain "$metainfo" 2>&1) ||
      fail "appstreamcli $appstream ${net:-with the network} rejects the metainfo: $said"
    said=$(appstreamcli validate $net --strict "$metainfo" | grep -E '^[EWI]: ' |
      grep -vxE "I: $id:[0-9]+: unknown-tag developer")
    [ -z "$said" ] || fail "appstreamcli $appstream ${net:-with the network} --strict: $said"
  fi
done
# As lintian runs it: any warning from groff or man is a fault in the page.
said=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z "$manual" 2>&1 >/dev/null)
[ -z "$said" ] || fail "the manual page: $said"

# What the launcher and the metadata name is there to install.
icon=$(sed -n 's/^Icon=//p' "$launcher")
[ -f "$data/$icon.svg" ] || fail "the launcher's icon '$icon' is not data/$icon.svg"
launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' \
  "$metainfo")
[ -f "$data/$launchable" ] || fail "the metainfo launches '$launchable', which is not in data/"

# One release everywhere: the build's version and date, in the manual
# page's header and the metadata's latest release, the news's latest entry
# and the Debian package's latest upstream version.
grep -q "^\.TH VELMORA 1 $date \"Velmora $version\"" <(zcat -f "$manual") ||
  fail "the manual page's header does not name Velmora $version of $date"
release=$(grep -o -m 1 '<release version="[^"]*" date="[^"]*"' "$metainfo")
[ "$release" = "<release version=\"$version\" date=\"$date\"" ] ||
  fail "the metainfo's latest release is not $version of $date: $release"
news=$(head -n 1 "$source_dir/NEWS")
[ "$news" = "Velmora $version ($date)" ] || fail "NEWS begins with '$news', not $version of $date"
if [ -f "$source_dir/debian/changelog" ]; then
  packaged=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
  [ "${packaged%-*}" = "$version" ] ||
    fail "debian/changelog's latest entry is $packaged, not of upstream $version"
fi

exit $failed
