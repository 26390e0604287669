#!/bin/bash
# Unpacks Debian's source of zlib, the version zlib1g-dev is, into build/zlib-source/ (once) and
# prints the folder: scripts/debian-source.sh does it for every library the page builds.
exec bash "$(dirname "$0")/debian-source.sh" zlib1g-dev deflate.c
