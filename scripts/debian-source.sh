#!/bin/bash
# debian-source.sh PACKAGE MARKER: unpacks Debian's source of the library whose -dev package
# PACKAGE is installed here (zlib1g-dev, libpng-dev, ...), the very version it was built from,
# into build/<source>-source/<source>-<upstream version>/ (once), and prints that folder.
# MARKER is a file of the unpacked tree (deflate.c, png.c, ...) that says the unpacking is done.
#
# The web build compiles these sources with emcc, so that the page reads and writes pictures
# with the same libraries, at the same versions, as dotw-preview on this system. apt-get source
# is pointed at Debian's source lists through lists of its own here, leaving the system's apt
# sources as they are; it applies Debian's patches. Where that exact version is not on the
# mirror (a security update not yet in a point release), the nearest one it has of the same
# upstream release is taken, and the script says so on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: $0 DEV-PACKAGE MARKER-FILE" >&2; exit 2; }
package=$1
marker=$2
source=$(dpkg-query -W -f='${source:Package}' "$package")
version=$(dpkg-query -W -f='${source:Version}' "$package")
upstream=${version#*:}
upstream=${upstream%-*}
out=build/$source-source
folder=$out/$source-$upstream
if [ ! -f "$folder/$marker" ]; then
  apt=$(mktemp -d)
  trap 'rm -rf "$apt"' EXIT
  mkdir -p "$apt/parts" "$apt/lists/partial" "$out"
  cat >"$apt/parts/debian-sources.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/parts"
           -o "Dir::State::Lists=$apt/lists" -o Debug::NoLocking=1)
  apt-get -qq "${options[@]}" update >&2
  rm -rf "$out/unpack" && mkdir -p "$out/unpack"
  if ! (cd "$out/unpack" && apt-get -qq "${options[@]}" source "$source=$version" >&2 2>/dev/null); then
    echo "$source $version is not on the mirror; taking the version it has" >&2
    (cd "$out/unpack" && apt-get -qq "${options[@]}" source "$source" >&2)
  fi
  src=$(find "$out/unpack" -maxdepth 1 -mindepth 1 -type d | head -1)
  [ -n "$src" ] && [ -f "$src/$marker" ] ||
    { echo "no $source source with $marker unpacked in $out/unpack" >&2; exit 1; }
  got=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
  got=${got#*:}
  if [ "${got%-*}" != "$upstream" ]; then
    echo "the mirror has $source $got, not the upstream release $upstream" >&2
    exit 1
  fi
  [ "$got" = "${version#*:}" ] || echo "$source: unpacked $got for the installed $version" >&2
  rm -rf "$folder" && mv "$src" "$folder" && rm -rf "$out/unpack"
fi
echo "$folder"
