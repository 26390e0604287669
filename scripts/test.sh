#!/usr/bin/env bash
# Every test. Each configuration is a workflow preset of CMakePresets.json, built in
# build/<preset> and run alone as `cmake --workflow --preset <preset>`: GCC, clang, Debian's
# packaging flags, no AVX2 kernels, dotw-preview without ISA-L, AddressSanitizer with UndefinedBehaviorSanitizer (GCC and
# clang), the fuzz targets (built, then run 20 s each from their seeds), ThreadSanitizer, a
# packager's build without tests, the 32-bit Windows DLL under Wine, the kernel and behaviour
# tests as WebAssembly programs under node (plain and SIMD128 cores) with the page's libraries
# (libpng, libjpeg, libtiff, libqpdf, zlib) checked against the native ones, and the WebAssembly
# build.
# Then the checks that are not CTest's: the same differential checksum on
# both targets, the DLL and the zip rebuilt from a copy of the source, what the zip holds, and
# the page in headless Chromium. Warnings are errors in every build.
#
# A failed configuration does not stop the run: the summary at the end names what failed.
# Build and test jobs: CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, one per core by default.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. scripts/ensure-packages.sh
ensure_packages cmake make g++ clang libpng-dev libtiff-dev libjpeg62-turbo-dev zlib1g-dev libisal-dev libgtest-dev googletest libbenchmark-dev \
                help2man dpkg-dev g++-mingw-w64-i686 wine wine32:i386 emscripten chromium nodejs \
                zip unzip git libclang-rt-14-dev libqpdf-dev qpdf poppler-utils netpbm libtiff-tools || { echo "cannot install the packages the tests need"; exit 1; }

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

# junit_counts FILE: "TESTS PASSED FAILED SKIPPED NAMES..." from CTest's JUnit file, one
# testcase at a time: skipped are the tests that skipped themselves (GTEST_SKIP, matched by
# SKIP_REGULAR_EXPRESSION or SKIP_RETURN_CODE) and the disabled ones; a test that did not run
# for any other reason (its program missing) failed, as CTest counts it. NAMES: the failed.
junit_counts() {
  awk '
    function settle() { if (open == "notrun") { failed++; names = names " " name } open = "" }
    /<testcase / {
      settle(); total++
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      status = $0; sub(/.*status="/, "", status); sub(/".*/, "", status)
      if (status == "run") passed++
      else if (status == "fail") { failed++; names = names " " name }
      else if (status == "disabled") skipped++
      else open = "notrun"
    }
    /<skipped message="SKIP_/ { if (open == "notrun") { skipped++; open = "" } }
    /<\/testcase>/ { settle() }
    END { settle(); if (total) print total, passed + 0, failed + 0, skipped + 0 names }
  ' "$1"
}

# count_tests LABEL JUNIT STATUS WHERE: counts the tests of a configuration from CTest's JUnit
# file. The configuration fails with a failed test or a non-zero STATUS (a step that failed:
# one failure more when no test failed). Returns 1 when there is no JUnit file, or no test in
# it. WHERE says how to run it again.
count_tests() {
  local label=$1 junit=$2 status=$3 where=$4 total p f s names line
  [ -s "$junit" ] || return 1
  read -r total p f s names < <(junit_counts "$junit")
  [ -n "${total:-}" ] || return 1
  line="$total tests: $p passed, $f failed, $s skipped"
  passed=$((passed + p))
  failed=$((failed + f))
  if [ "$f" -eq 0 ] && [ "$status" -eq 0 ]; then
    summary+=("$label: $line")
  else
    [ "$f" -gt 0 ] || failed=$((failed + 1))
    summary+=("FAILED: $label: $line${names:+ ($names)} ($where)")
  fi
}

# workflow LABEL PRESET [env arguments...]: runs `cmake --workflow --preset PRESET` under
# `env` with the arguments given (NAME=VALUE, or -u NAME), its whole output in
# build/logs/PRESET.log. Counts each test from CTest's JUnit file, build/PRESET/ctest-results.xml
# (the test presets' outputJUnitFile), or one failure when the configuration did not get as far
# as its tests.
workflow() {
  local label=$1 preset=$2
  shift 2
  local log=$logs/$preset.log junit=build/$preset/ctest-results.xml status
  echo "== $label: cmake --workflow --preset $preset"
  rm -f "$junit"
  env "$@" cmake --workflow --preset "$preset" >"$log" 2>&1
  status=$?
  sed -n '/^Executing workflow step [0-9]* of [0-9]*: test preset/,$p' "$log" |
    grep -vE '^ *(Start|[0-9]+/[0-9]+ Test) |^Executing workflow step|^$'
  if count_tests "$label" "$junit" "$status" "cmake --workflow --preset $preset; log $log"; then
    :
  elif [ "$status" -eq 0 ] && ! grep -q '^Executing workflow step [0-9]* of [0-9]*: test preset' "$log"; then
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

version=$(sed -nE 's/^project\(dotw VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name=dotw-$version-windows-x86
dll=build/windows-x86/bin/dotw.dll
zip=build/windows-x86/$name.zip

# Anyone can check that a published DLL and zip are the ones this source builds: a clean build
# of a copy of the source, in folders of other names and lengths, under another umask and with
# the time given by SOURCE_DATE_EPOCH (the first build took its last commit's), must give the
# same bytes.
check_reproducible() {
  echo "== the same DLL and zip from a second clean build"
  local second=build/reproducible/a-second-copy-of-the-source epoch
  epoch=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
  rm -rf build/reproducible
  mkdir -p "$second"
  tar -C . --exclude='./build*' --exclude=./.git --exclude=./out -cf - . | tar -C "$second" -xf -
  if (cd "$second" && umask 077 && export SOURCE_DATE_EPOCH=$epoch &&
      cmake --preset windows-x86 && cmake --build --preset windows-x86-package) \
       >"$logs/reproducible.log" 2>&1; then
    echo "first:  $(sha256sum "$dll") $(cat "$zip.sha256")"
    echo "second: $(cd "$second" && sha256sum "$dll") $(cat "$second/$zip.sha256")"
  fi
  if cmp "$dll" "$second/$dll" && cmp "$zip" "$second/$zip" && cmp "$zip.sha256" "$second/$zip.sha256"; then
    pass "reproducible: dotw.dll $(sha256sum "$dll" | cut -c1-16)..., $name.zip $(cut -c1-16 "$zip.sha256")... from both builds"
    rm -rf build/reproducible
  else
    fail "reproducible: the DLL or the zip of $second differs from the first build's (or it failed to build; log $logs/reproducible.log)"
  fi
}

# What a user downloads: the files, the tested DLL, and text files that Notepad reads in every
# code page (a UTF-8 byte-order mark and CRLF at the end of every line).
check_package() {
  echo "== package for users"
  local unpacked=$work/unpacked problems=() contents expected text
  mkdir -p "$unpacked"
  [ -f "$zip" ] || problems+=("not built")
  (cd "$unpacked" && unzip -q "$OLDPWD/$zip") || problems+=("cannot unpack")
  contents=$(unzip -Z1 "$zip" 2>/dev/null | tr '\n' ' ')
  echo "$zip: $contents"
  # At the zip's root: Windows' "Extract All" makes the folder itself.
  expected="dotw.dll INSTALL-ja.txt INSTALL-en.txt LICENSE.txt include/dotw_plugin.h "
  [ "$contents" = "$expected" ] || problems+=("holds '$contents', not '$expected'")
  cmp -s "$unpacked/dotw.dll" "$dll" || problems+=("its dotw.dll is not the tested one")
  cmp -s "$unpacked/include/dotw_plugin.h" include/dotw_plugin.h || problems+=("its header is not the source's")
  for text in "$unpacked"/*.txt; do
    [ "$(head -c 3 "$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] || problems+=("${text##*/} has no UTF-8 byte-order mark")
    [ "$(tail -c 1 "$text" | od -An -tx1 | tr -d ' ')" = 0a ] || problems+=("${text##*/} does not end with a line end")
    [ "$(grep -vc $'\r$' "$text")" -eq 0 ] || problems+=("${text##*/} has lines without CRLF")
    ! grep -qE '@[A-Z_]+@' "$text" || problems+=("${text##*/} has an unfilled @VARIABLE@")
  done
  # The checksum file beside the zip, checked the way a user checks it.
  (cd build/windows-x86 && sha256sum -c --strict "$name.zip.sha256" >/dev/null) || problems+=("$name.zip.sha256 does not verify")
  echo "checksum: $(cat "$zip.sha256" 2>/dev/null)"
  if [ ${#problems[@]} -eq 0 ]; then
    pass "package: $zip holds the DLL, the install notes, the licence and the header; checksum verifies"
  else
    fail "package: $zip: $(printf '%s; ' "${problems[@]}")"
  fi
}

# node_test_files TAP: one line per file that node's test runner ran (a top-level result of
# its TAP report): "NAME TESTS FAILED SKIPPED", NAME the file's suite up to its first colon (the
# file's path where it did not load), its tests counted without the suites that hold them, and
# FAILED prefixed with "!" where the file itself failed.
node_test_files() {
  awk '
    function settle() {
      if (pending != "" && !suite) { tests++; if (pending == "fail") bad++; else if (pending == "skip") skipped++ }
      pending = ""; suite = 0
    }
    /^ +(not )?ok [0-9]+ - / {
      settle()
      pending = ($0 ~ /^ *not ok/) ? "fail" : ($0 ~ / # SKIP/) ? "skip" : "pass"
      next
    }
    /^ +type: .suite.$/ { suite = 1; next }
    /^(not )?ok [0-9]+ - / {
      settle()
      name = $0; sub(/^(not )?ok [0-9]+ - /, "", name); sub(/:.*/, "", name); gsub(/ /, "_", name)
      print name, tests + 0, ($0 ~ /^not ok/ ? "!" : "") (bad + 0), skipped + 0
      tests = bad = skipped = 0
    }
  ' "$1"
}

# listed ITEM...: the items joined by ", ".
listed() { local out; out=$(printf '%s, ' "$@"); echo "${out%, }"; }

# count_node_tests LABEL TAP FILES WHERE [NOTE]: counts a run of node's test runner from its TAP
# report by the runner's own totals (# pass, # fail, # cancelled, # skipped; a test cancelled, as
# when its set-up failed, counts as failed), with each file's tests when FILES is not 0. The
# check fails with a failed test or file, with no totals (the run did not finish), with no test
# run at all, or, when FILES is not 0, with another number of files reported than FILES. WHERE
# says where to look; NOTE ends the line of a run that passed.
count_node_tests() {
  local label=$1 tap=$2 files=$3 where=$4 note=${5:-} p f c s name n bad skip per=() broken=() reported=0
  p=$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$tap" 2>/dev/null | tail -1)
  f=$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$tap" 2>/dev/null | tail -1)
  c=$(sed -nE 's/^# cancelled ([0-9]+)$/\1/p' "$tap" 2>/dev/null | tail -1)
  s=$(sed -nE 's/^# skipped ([0-9]+)$/\1/p' "$tap" 2>/dev/null | tail -1)
  if [ -z "$p" ] || [ -z "$f" ] || [ -z "$c" ]; then
    fail "$label: did not finish (no totals from node's test runner; $where)"
    return
  fi
  while read -r name n bad skip; do
    reported=$((reported + 1))
    per+=("${name//_/ } $n")
    [ "$bad" = 0 ] || broken+=("${name//_/ }")
  done < <(node_test_files "$tap")
  local line="$p passed, $((f + c)) failed, ${s:-0} skipped"
  [ "$files" -eq 0 ] || line+=" in $reported files ($(listed "${per[@]}"))"
  passed=$((passed + p))
  failed=$((failed + f + c))
  if [ $((p + f + c)) -eq 0 ]; then
    fail "$label: no test ran ($where)"
  elif [ "$files" -ne 0 ] && [ "$reported" -ne "$files" ]; then
    fail "$label: $line; $reported of $files files reported ($where)"
  elif [ $((f + c)) -eq 0 ] && [ ${#broken[@]} -eq 0 ]; then
    summary+=("$label: $line${note:+ ($note)}")
  else
    [ $((f + c)) -gt 0 ] || failed=$((failed + 1))
    summary+=("FAILED: $label: $line${broken[*]:+; failed in $(listed "${broken[@]}")} ($where)")
  fi
}

# The page's pure helpers under node's test runner (tests/web/*.test.mjs; the browser's files in
# tests/web/chromium/ do not have the runner's names for test files, so it leaves them).
check_web_units() {
  echo "== the page's helpers under node"
  local log=$logs/web-units.log
  node --test --test-reporter=tap tests/web/ >"$log" 2>&1
  count_node_tests "the page's helpers under node" "$log" 0 "log $log"
}

# The page in headless Chromium, its downloads compared byte for byte with dotw-preview built on
# zlib alone (the no-isal build above): the page's module holds the same PNG writer with zlib as
# its deflater, while the default build deflates through ISA-L, whose bytes differ for the same
# pixels. axe-core from the npm registry (a pinned version, installed once under build/node).
# Each file of tests/web/chromium/ is a process of node's test runner with a Chromium and a
# server of its own (on a port the system picks), four at a time; what they test against comes
# from the environment (tests/web/config.mjs). The terminal and build/logs/browser.log get the
# runner's dots with every failure in full, build/logs/browser.tap its TAP report, which is
# counted.
axe_version=4.14.1
check_browser() {
  echo "== the page in a browser: the WebAssembly build in headless Chromium"
  local log=$logs/browser.log tap=$logs/browser.tap axe=build/node/node_modules/axe-core/axe.min.js
  local files=(tests/web/chromium/*.mjs)
  if ! grep -qs "\"version\": \"$axe_version\"" build/node/node_modules/axe-core/package.json; then
    # npm comes with node where node is not Debian's; Debian packages it apart.
    command -v npm >/dev/null || ensure_packages npm
    npm install --prefix build/node --no-audit --no-fund --silent "axe-core@$axe_version" >"$logs/npm.log" 2>&1 ||
      { fail "cannot install axe-core $axe_version from the npm registry (log $logs/npm.log)"; return; }
  fi
  rm -f "$tap"
  DOTW_WEB_SITE=build/web/site DOTW_WEB_AXE="$axe" DOTW_WEB_PREVIEW=build/no-isal/tools/preview/dotw-preview \
    DOTW_WEB_PREVIEW_ISAL=build/gcc/tools/preview/dotw-preview DOTW_WEB_SCREENSHOTS=build/web/screenshots \
    timeout 900 node --test --test-concurrency=4 --test-reporter=dot --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$tap" "${files[@]}" 2>&1 | tee "$log"
  count_node_tests "the page in a browser" "$tap" "${#files[@]}" "log $log, $tap" "screenshots in build/web/screenshots"
}

# The fuzz targets, each for a short while from its seeds (fuzz/run.sh -t SECONDS runs longer).
check_fuzz() {
  echo "== fuzz targets, 20 s each"
  local line lines=0
  while read -r line; do
    echo "$line"
    case $line in
      fuzz_*FAILED*) fail "$line"; lines=$((lines + 1)) ;;
      fuzz_*) pass "$line"; lines=$((lines + 1)) ;;
    esac
  done < <(bash fuzz/run.sh -t 20 build/fuzz 2>&1)
  [ "$lines" -gt 0 ] || fail "fuzz targets did not run (fuzz/run.sh -t 20 build/fuzz)"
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
workflow "dotw-preview on zlib alone (-DDOTW_ISAL=OFF)" no-isal
workflow "address + undefined sanitizers" asan
workflow "address + undefined sanitizers with clang" asan-clang
workflow "fuzz targets (clang, libFuzzer)" fuzz
check_fuzz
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
workflow "WebAssembly tests under node (plain and SIMD128 kernels, the page's libraries)" wasm-tests
# The page after the Windows package: its build copies the zip and its .sha256 from
# build/windows-x86 into the site's downloads/, whose links the browser tests fetch.
workflow "WebAssembly build" web
check_web_units
check_browser

echo
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
