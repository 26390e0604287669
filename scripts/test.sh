#!/usr/bin/env bash
# Every test: the native build, the native build without the AVX2 kernels, the same suite under
# AddressSanitizer with UndefinedBehaviorSanitizer and the threads under ThreadSanitizer, and the
# 32-bit Windows DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-packages.sh
ensure_packages cmake make g++ libpng-dev libgtest-dev libbenchmark-dev \
                g++-mingw-w64-i686 wine wine32:i386

jobs=$(nproc)
summary=()
passed=0
failed=0

# Runs ctest in a build folder and keeps its closing count.
run_ctest() {
  local label=$1 dir=$2
  shift 2
  echo "== $label"
  local log
  log=$(mktemp)
  set +e
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log" | grep -vE '^ *(Start|[0-9]+/[0-9]+ Test) ' || true
  set -e
  local line t
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  rm -f "$log"
  if [ -z "$line" ]; then
    summary+=("$label: ctest did not finish")
    failed=$((failed + 1))
    return
  fi
  t=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")

  local f
  f=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
  summary+=("$label: $line")
}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

checksums=$(mktemp -d)
trap 'rm -rf "$checksums"' EXIT

build build/native -DCMAKE_BUILD_TYPE=Release -DDOTW_BUILD_BENCH=ON   # the benchmark is built, not run
DOTW_CHECKSUM_FILE="$checksums/native" run_ctest "native" build/native

# Built without the AVX2 kernels, as a packager for old machines may build it: the SSSE3 rows
# then serve every call here, and the library holds no AVX instruction.
build build/no-avx2 -DCMAKE_BUILD_TYPE=Release -DDOTW_AVX2=OFF -DDOTW_BUILD_TOOLS=OFF
run_ctest "native without AVX2 (-DDOTW_AVX2=OFF)" build/no-avx2

build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOTW_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_ctest "address + undefined sanitizers" build/sanitize

build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOTW_SANITIZE=thread -DDOTW_BUILD_TOOLS=OFF
TSAN_OPTIONS=halt_on_error=1 run_ctest "thread sanitizer" build/tsan -R 'Threads'

cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86 -j "$jobs" >/dev/null
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all WINEARCH=win32
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true   # once, outside every loop
DOTW_CHECKSUM_FILE="$checksums/windows" run_ctest "32-bit Windows DLL under Wine" build/windows-x86

# The differential run makes the same 100,000 calls on both targets: same bytes, same sum.
native_sum=$(tr -d "\r" < "$checksums/native" 2>/dev/null || echo none)
windows_sum=$(tr -d "\r" < "$checksums/windows" 2>/dev/null || echo none)
if [ "$native_sum" != none ] && [ "$native_sum" = "$windows_sum" ]; then
  passed=$((passed + 1))
  summary+=("checksum of the differential run: $native_sum on x86-64 and on 32-bit Windows")
else
  failed=$((failed + 1))
  summary+=("checksum of the differential run differs: x86-64 $native_sum, 32-bit Windows $windows_sum")
fi

echo "== package for users"
cmake --build --preset windows-x86 --target package >/dev/null
zip=build/windows-x86/dotw-$(sed -nE 's/^project\(dotw VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)-windows-x86.zip
contents=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
echo "$zip: $contents"
if grep -q '/dotw.dll ' <<<"$contents" && grep -q '/INSTALL.txt ' <<<"$contents" &&
   grep -q '/include/dotw_plugin.h ' <<<"$contents"; then
  passed=$((passed + 1))
  summary+=("package: $zip holds the DLL, the header and INSTALL.txt")
else
  failed=$((failed + 1))
  summary+=("package: $zip is incomplete")
fi

echo
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
