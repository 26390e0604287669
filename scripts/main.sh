#!/usr/bin/env bash
# The main job: build the plug-in and the preview tool, list the plug-in's catalogue through the
# loader, and render the built-in chart through it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-packages.sh
ensure_packages cmake make g++ libpng-dev libtiff-dev libjpeg62-turbo-dev zlib1g-dev libisal-dev libgtest-dev help2man

cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" >/dev/null
mkdir -p out
build/native/tools/preview/dotw-preview -v --chart out/dotw-chart.png
echo "chart: $(pwd)/out/dotw-chart.png"
