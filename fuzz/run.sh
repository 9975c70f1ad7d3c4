#!/usr/bin/env bash
# Builds the decoder fuzz targets with clang and runs them for a bounded time.
#
#   fuzz/run.sh [SECONDS_PER_TARGET]      (default 30)
#
# One source, fuzz/decode_fuzzer.cc, built once per decoder (seeds in
# fuzz/corpus/<format>/); each build only passes on inputs that start with
# its format's signature:
#   png, jpeg, gif, bmp   decodeImage, then the JPEG and PNG encoders on what
#                         decoded; AddressSanitizer + UndefinedBehaviorSanitizer
#   bmp-msan              the BMP path under MemorySanitizer, every decoded
#                         byte checked to be initialised. Only BMP bytes reach
#                         the decoder, so the uninstrumented image libraries
#                         never run (the BMP reader is compiled into codec.cc
#                         and so is instrumented); libpng and libjpeg are not
#                         built for MemorySanitizer here.
#
# Each target first runs every file in fuzz/regressions/ once (the files that
# once crashed, hung or leaked, and the hostile images of the tests), then
# fuzzes for SECONDS_PER_TARGET. New inputs go to the build folder, never into
# the repository. A crash, leak, sanitizer report, timeout (a unit over 20 s)
# or memory blow-up (over 2.5 GB) fails the script, and the input that caused
# it is left under $FUZZ_OUT/artifacts/ (minimise it with
# `$FUZZ_OUT/<target> -minimize_crash=1 -runs=10000 FILE` and add it to
# fuzz/regressions/).
#
# Needs clang and its runtime libraries (Debian: clang, libclang-rt-14-dev)
# and the image libraries' development files; as root the missing Debian
# packages are installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
out="${FUZZ_OUT:-$root/build/fuzz}"
cxx="${FUZZ_CXX:-clang++}"

if [ "$(id -u)" = 0 ] && command -v dpkg-query >/dev/null; then
  missing=()
  for pkg in clang libclang-rt-14-dev pkg-config libpng-dev libturbojpeg0-dev \
      libjpeg62-turbo-dev libgif-dev zlib1g-dev libstb-dev; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "[fuzz] installing Debian packages: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

mkdir -p "$out/artifacts"
sources=("$root/platform/linux/codec.cc" "$root/common/image.cc")
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -I"$root" -I/usr/include/stb
       $(pkg-config --cflags libpng libturbojpeg libjpeg))
libs=($(pkg-config --libs libpng libturbojpeg libjpeg zlib) -lgif)

build() {  # name signature sanitizers
  echo "[fuzz] building $1"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,"$3" -fno-sanitize-recover=all \
    -DFUZZ_SIGNATURE="\"$2\"" "${sources[@]}" "$root/fuzz/decode_fuzzer.cc" "${libs[@]}" \
    -o "$out/$1"
}

build png '\x89PNG' address,undefined &
build jpeg '\xff\xd8' address,undefined &
build gif 'GIF' address,undefined &
build bmp 'BM' address,undefined &
build bmp-msan 'BM' memory &
for job in $(jobs -p); do wait "$job"; done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export MSAN_OPTIONS="${MSAN_OPTIONS:-allocator_may_return_null=1}"
common=(-timeout=20 -rss_limit_mb=2560 -max_len=65536 -artifact_prefix="$out/artifacts/")

passed=0
failed=0
run() {  # target corpus
  local target="$1" corpus="$2" log="$out/$1.log" work="$out/corpus-$1"
  mkdir -p "$work"
  echo "[fuzz] $target: regression inputs, then fuzzing for ${seconds} s"
  if "$out/$target" "${common[@]}" "$root"/fuzz/regressions/* >"$log" 2>&1 &&
    "$out/$target" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      "$work" "$root/fuzz/corpus/$corpus" >>"$log" 2>&1; then
    grep -E "^stat::(number_of_executed_units|new_units_added)" "$log" | sed "s/^/[fuzz] $target /"
    passed=$((passed + 1))
  else
    tail -n 60 "$log"
    echo "[fuzz] $target FAILED (log: $log, inputs: $out/artifacts/)"
    failed=$((failed + 1))
  fi
}

run png png
run jpeg jpeg
run gif gif
run bmp bmp
run bmp-msan bmp
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
