#!/usr/bin/env bash
# Every test. Each configuration is a workflow preset of CMakePresets.json, built in
# build/<preset> and run alone as `cmake --workflow --preset <preset>`: GCC, clang, Debian's
# packaging flags, no AVX2 kernels, AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer, a packager's build without tests, the 32-bit Windows DLL under Wine, the
# kernel and behaviour tests as WebAssembly programs under node (plain and SIMD128 cores) and
# the WebAssembly build. Then the checks that are not CTest's: the same differential checksum on
# both targets, the DLL and the zip rebuilt from a copy of the source, what the zip holds, and
# the page in headless Chromium. Warnings are errors in every build.
#
# A failed configuration does not stop the run: the summary at the end names what failed.
# Build and test jobs: CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, one per core by default.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. scripts/ensure-packages.sh
ensure_packages cmake make g++ clang libpng-dev libtiff-dev libjpeg62-turbo-dev zlib1g-dev libgtest-dev googletest libbenchmark-dev \
                help2man dpkg-dev g++-mingw-w64-i686 wine wine32:i386 emscripten chromium nodejs \
                zip unzip git || { echo "cannot install the packages the tests need"; exit 1; }

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}"
summary=()
passed=0
failed=0
pass() { passed=$((passed + 1)); summary+=("$1"); }
fail() { failed=$((failed + 1)); summary+=("FAILED: $1"); }

logs=build/logs
mkdir -p "$logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# workflow LABEL PRESET [env arguments...]: runs `cmake --workflow --preset PRESET` under
# `env` with the arguments given (NAME=VALUE, or -u NAME), its whole output in
# build/logs/PRESET.log. Counts each test CTest ran, or one failure when the configuration did
# not get as far as its tests.
workflow() {
  local label=$1 preset=$2
  shift 2
  local log=$logs/$preset.log status line
  echo "== $label: cmake --workflow --preset $preset"
  env "$@" cmake --workflow --preset "$preset" >"$log" 2>&1
  status=$?
  sed -n '/^Executing workflow step [0-9]* of [0-9]*: test preset/,$p' "$log" |
    grep -vE '^ *(Start|[0-9]+/[0-9]+ Test) |^Executing workflow step|^$'
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local total f
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    f=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - f))
    failed=$((failed + f))
    if [ "$f" -eq 0 ] && [ "$status" -eq 0 ]; then
      summary+=("$label: $line")
    else
      [ "$f" -gt 0 ] || failed=$((failed + 1))
      summary+=("FAILED: $label: $line (cmake --workflow --preset $preset; log $log)")
    fi
  elif [ "$status" -eq 0 ]; then
    summary+=("$label: built (no CTest tests in this configuration)")
  else
    tail -n 40 "$log"
    fail "$label: stopped before its tests finished (cmake --workflow --preset $preset; log $log)"
  fi
}

# The flags a Debian package is built with, hardening included, for the debian preset.
deb_env=()
for flags in CFLAGS CPPFLAGS CXXFLAGS LDFLAGS; do
  deb_env+=("$flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$flags")")
done

# A packager's build: BUILD_TESTING=OFF is taken (no "not used" warning), nothing of the tests or
# of GoogleTest is configured or built, and it builds with no warning at all.
check_packager() {
  local log=$logs/packager.log problems=()
  [ -f build/packager/CMakeCache.txt ] || problems+=("not configured")
  ! grep -q 'Manually-specified variables were not used' "$log" || problems+=("a preset variable was not used")
  ! grep -q 'CMake Warning' "$log" || problems+=("CMake warned")
  ! grep -qiE '(^|[^-])warning:' "$log" || problems+=("the compiler warned")
  ! grep -qi 'gtest' build/packager/CMakeCache.txt 2>/dev/null || problems+=("GoogleTest was looked for")
  [ ! -e build/packager/tests ] || problems+=("the tests were configured")
  if [ ${#problems[@]} -eq 0 ]; then
    pass "packager's build: BUILD_TESTING=OFF configures no test and no GoogleTest, builds without a warning"
  else
    fail "packager's build: $(printf '%s; ' "${problems[@]}")"
  fi
}

# The differential run makes the same calls on both targets: same bytes, same sums (one per
# configuration of rows, each written by its own test as FILE.N).
sums() { { cat "$work/$1".* 2>/dev/null || true; } | tr -d '\r' | sort; }
check_checksums() {
  local native windows
  native=$(sums native)
  windows=$(sums windows)
  if [ -n "$native" ] && [ "$native" = "$windows" ]; then
    pass "checksums of the differential run: $(wc -l <<<"$native") configurations, the same on x86-64 and on 32-bit Windows ($(sha256sum <<<"$native" | cut -c1-16))"
  else
    fail "checksums of the differential run differ: x86-64 $(sha256sum <<<"$native" | cut -c1-16), 32-bit Windows $(sha256sum <<<"$windows" | cut -c1-16)"
  fi
}

# Wine's prefix, made once before any test runs in it (the windows-x86 preset uses this one).
wine_prefix() {
  [ -d build/wine-prefix ] ||
    WINEPREFIX="$PWD/build/wine-prefix" WINEARCH=win32 WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
}

# One line per configuration or check.
workflow "native with GCC (benchmarks built, not run)" gcc DOTW_CHECKSUM_FILE="$work/native"
workflow "native with clang, without help2man" clang
workflow "Debian build flags" debian "${deb_env[@]}"
workflow "native without AVX2 (-DDOTW_AVX2=OFF)" no-avx2
workflow "address + undefined sanitizers" asan
workflow "thread sanitizer" tsan
workflow "as a packager builds it (BUILD_TESTING=OFF)" packager
check_packager
wine_prefix
# -u SOURCE_DATE_EPOCH: this zip takes its time from the last commit, the second build's from
# SOURCE_DATE_EPOCH.
workflow "32-bit Windows DLL under Wine" windows-x86 -u SOURCE_DATE_EPOCH DOTW_CHECKSUM_FILE="$work/windows"
check_checksums
check_reproducible
check_package
# GoogleTest built from Debian's sources by emcc; each program run by node.
workflow "WebAssembly tests under node (plain and SIMD128 kernels)" wasm-tests
workflow "WebAssembly build" web
check_browser

echo
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
