#!/usr/bin/env bash
# Every test: the native build with GCC and with clang, the native build without the AVX2 kernels,
# a build with Debian's packaging flags, the same suite under AddressSanitizer with
# UndefinedBehaviorSanitizer (GCC and clang), the fuzz targets briefly, the threads (the
# library's and dotw-preview's) under ThreadSanitizer, the 32-bit Windows DLL under Wine, and the WebAssembly build's page in
# headless Chromium. Warnings are errors in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-packages.sh
ensure_packages cmake make g++ clang libpng-dev libtiff-dev libjpeg62-turbo-dev zlib1g-dev libgtest-dev libbenchmark-dev \
                help2man dpkg-dev g++-mingw-w64-i686 wine wine32:i386 emscripten chromium nodejs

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

build build/native -DCMAKE_BUILD_TYPE=Release -DDOTW_WERROR=ON -DDOTW_BUILD_BENCH=ON   # the benchmark is built, not run
DOTW_CHECKSUM_FILE="$checksums/native" run_ctest "native" build/native

build build/clang -DCMAKE_BUILD_TYPE=Release -DDOTW_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
run_ctest "native with clang" build/clang

# As a Debian package is built: the distribution's flags with hardening, no build type of ours.
deb_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
build build/debian -DCMAKE_BUILD_TYPE=None -DDOTW_WERROR=ON \
  -DCMAKE_C_FLAGS="$(deb_flags CFLAGS) $(deb_flags CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(deb_flags CXXFLAGS) $(deb_flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(deb_flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(deb_flags LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(deb_flags LDFLAGS)"
run_ctest "Debian build flags" build/debian

# Built without the AVX2 kernels, as a packager for old machines may build it: the SSSE3 rows
# then serve every call here, and the library holds no AVX instruction.
build build/no-avx2 -DCMAKE_BUILD_TYPE=Release -DDOTW_WERROR=ON -DDOTW_AVX2=OFF -DDOTW_BUILD_TOOLS=OFF
run_ctest "native without AVX2 (-DDOTW_AVX2=OFF)" build/no-avx2

build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOTW_WERROR=ON -DDOTW_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_ctest "address + undefined sanitizers" build/sanitize

# The same with clang, whose undefined-behaviour checks cover more (function types, among others).
build build/clang-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOTW_WERROR=ON -DDOTW_SANITIZE=address,undefined \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_ctest "address + undefined sanitizers with clang" build/clang-sanitize

# The fuzz targets, briefly, from their seeds (fuzz/run.sh -t SECONDS runs them longer).
echo "== fuzz targets, 20 s each"
cmake --preset fuzz -DDOTW_WERROR=ON >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null
fuzz_lines=0
while read -r line; do
  echo "$line"
  case $line in
    fuzz_*FAILED*) failed=$((failed + 1)); summary+=("$line"); fuzz_lines=$((fuzz_lines + 1)) ;;
    fuzz_*) passed=$((passed + 1)); summary+=("$line"); fuzz_lines=$((fuzz_lines + 1)) ;;
  esac
done < <(bash fuzz/run.sh -t 20 build/fuzz 2>&1 || true)
if [ "$fuzz_lines" -eq 0 ]; then
  failed=$((failed + 1))
  summary+=("fuzz targets did not run")
fi

build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOTW_WERROR=ON -DDOTW_SANITIZE=thread -DDOTW_BUILD_TOOLS=ON
TSAN_OPTIONS=halt_on_error=1 run_ctest "thread sanitizer" build/tsan -R 'Threads|Preview'

cmake --preset windows-x86 -DDOTW_WERROR=ON >/dev/null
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

# Anyone can check that a published DLL is the one this source builds: a clean build of a copy
# of the source, in folders of other names and lengths, must give the same bytes.
echo "== the same DLL from a second clean build"
second=build/reproducible/a-second-copy-of-the-source
rm -rf build/reproducible
mkdir -p "$second"
tar -C . --exclude='./build*' --exclude=./.git --exclude=./out -cf - . | tar -C "$second" -xf -
dll=build/windows-x86/bin/dotw.dll
if (cd "$second" && cmake --preset windows-x86 >/dev/null &&
    cmake --build --preset windows-x86 -j "$jobs" --target dotw >/dev/null) &&
   cmp "$dll" "$second/$dll"; then
  passed=$((passed + 1))
  summary+=("reproducible DLL: $(sha256sum "$dll" | cut -c1-16)... from both builds")
  rm -rf build/reproducible
else
  failed=$((failed + 1))
  summary+=("reproducible DLL: $dll and $second/$dll differ (or the second build failed)")
fi

echo "== package for users"
cmake --build --preset windows-x86 --target package >/dev/null
version=$(sed -nE 's/^project\(dotw VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name=dotw-$version-windows-x86
zip=build/windows-x86/$name.zip
unpacked=$checksums/unpacked
mkdir -p "$unpacked"
problems=()
(cd "$unpacked" && cmake -E tar xf "$OLDPWD/$zip") || problems+=("cannot unpack")
contents=$(cd "$unpacked" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
echo "$zip: $contents"
expected="$name/INSTALL-en.txt $name/INSTALL-ja.txt $name/LICENSE.txt $name/dotw.dll $name/include/dotw_plugin.h "
[ "$contents" = "$expected" ] || problems+=("holds '$contents', not '$expected'")
cmp -s "$unpacked/$name/dotw.dll" "$dll" || problems+=("its dotw.dll is not the tested one")
# Windows Notepad in every code page: a UTF-8 byte-order mark and CRLF at the end of every line.
for text in "$unpacked/$name"/*.txt; do
  [ "$(head -c 3 "$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] || problems+=("${text##*/} has no UTF-8 byte-order mark")
  [ "$(tail -c 1 "$text" | od -An -tx1 | tr -d ' ')" = 0a ] || problems+=("${text##*/} does not end with a line end")
  [ "$(grep -vc $'\r$' "$text")" -eq 0 ] || problems+=("${text##*/} has lines without CRLF")
  ! grep -qE '@[A-Z_]+@' "$text" || problems+=("${text##*/} has an unfilled @VARIABLE@")
done
rm -rf "$unpacked"
# The checksum file CPack writes beside the zip, checked the way a user checks it.
(cd build/windows-x86 && sha256sum -c --strict "$name.zip.sha256" >/dev/null) || problems+=("$name.zip.sha256 does not verify")
echo "checksum: $(cat "$zip.sha256" 2>/dev/null)"
if [ ${#problems[@]} -eq 0 ]; then
  passed=$((passed + 1))
  summary+=("package: $zip holds the DLL, the header, the licence and the install notes; checksum verifies")
else
  failed=$((failed + 1))
  summary+=("package: $zip: $(printf '%s; ' "${problems[@]}")")
fi

echo "== the page in a browser: the WebAssembly build in headless Chromium"
cmake --preset web >/dev/null
cmake --build --preset web -j "$jobs" >/dev/null
log=$(mktemp)
set +e
timeout 600 node tests/web/run.mjs --site build/web/site \
  --preview build/native/tools/preview/dotw-preview --screenshots build/web/screenshots 2>&1 | tee "$log"
set -e
line=$(grep -E '^browser tests: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -1)
rm -f "$log"
if [ -n "$line" ]; then
  passed=$((passed + $(sed -E 's/.*: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")))
  summary+=("$line (screenshots in build/web/screenshots)")
else
  failed=$((failed + 1))
  summary+=("browser tests did not finish")
fi

echo
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
