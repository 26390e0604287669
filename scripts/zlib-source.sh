#!/bin/bash
# Unpacks Debian's source of zlib, the version this system's zlib1g-dev is built from, into
# build/zlib-source/ (once): the web build compiles it with emcc for the page's PNG writer, so
# that the page deflates exactly as dotw-preview, linked with the same zlib, does (where that
# exact version is not on the mirror, the release's own: Debian's updates of zlib 1.2.13 change
# minizip, not deflate, and the browser tests compare the page's files with dotw-preview's). apt-get source
# is pointed at Debian's source lists through a list of its own here, leaving the system's
# apt sources as they are. Prints the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/zlib-source
version=$(dpkg-query -W -f='${source:Version}' zlib1g-dev)
upstream=${version#*:}
upstream=${upstream%-*}
folder=$out/zlib-${upstream}
if [ ! -f "$folder/deflate.c" ]; then
  apt=$(mktemp -d)
  trap 'rm -rf "$apt"' EXIT
  mkdir -p "$apt/parts" "$apt/lists/partial" "$out"
  cat >"$apt/parts/debian-sources.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/parts"
           -o "Dir::State::Lists=$apt/lists" -o Debug::NoLocking=1)
  apt-get -qq "${options[@]}" update >&2
  rm -rf "$out/unpack" && mkdir -p "$out/unpack"
  (cd "$out/unpack" && { apt-get -qq "${options[@]}" source "zlib=$version" >&2 2>/dev/null ||
                         apt-get -qq "${options[@]}" source zlib >&2; })
  src=$(find "$out/unpack" -maxdepth 1 -mindepth 1 -type d -name 'zlib-*' | head -1)
  [ -f "$src/deflate.c" ] || { echo "no zlib source unpacked in $out/unpack" >&2; exit 1; }
  rm -rf "$folder" && mv "$src" "$folder" && rm -rf "$out/unpack"
fi
echo "$folder"
