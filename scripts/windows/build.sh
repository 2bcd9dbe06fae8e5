#!/usr/bin/env bash
# Cross-builds the Windows program on this Debian machine:
#   dist-win/Sendefang/sendefang.exe and fertig.wav, a portable program folder
# with everything linked in statically, and from it the archive with
# dist-win/SHA256SUMS (scripts/windows/package.sh): Sendefang-<version>-win64.zip
# for a release build, Sendefang-<version>-dev-win64.zip otherwise; with the
# tests, in build-win/win the test programs that scripts/windows/test.sh runs
# under Wine, and the program built for the job test's loopback FFmpeg host.
#
# Further arguments go to CMake, e.g. for a release:
#   ./scripts/windows/build.sh --no-tests -DSENDEFANG_RELEASE=ON \
#     -DSENDEFANG_FFMPEG_URL=https://… -DSENDEFANG_FFMPEG_SHA256=…
#
#   ./scripts/windows/build.sh            program and tests
#   ./scripts/windows/build.sh --no-tests the program only
set -euo pipefail
cd "$(dirname "$0")/../.."

tests=ON
[[ ${1:-} == --no-tests ]] && { tests=OFF; shift; }
jobs=$(nproc)
triple=x86_64-w64-mingw32

deps_options=()
[[ $tests == ON ]] && deps_options=(--with-openssl)
prefix=$(scripts/windows/build-deps.sh "${deps_options[@]}" | tail -n1)

# The chime generator runs during the build, so it is built for this machine.
cmake -S . -B build-win/host -DCMAKE_BUILD_TYPE=Release -DSENDEFANG_GUI=OFF -DSENDEFANG_TESTS=OFF >/dev/null
cmake --build build-win/host -j"$jobs" --target make_chime

# The job test's FFmpeg archive: the tests' Windows ffmpeg in a sub-folder,
# as the real archive has it, zipped once with fixed times; the program
# built for that test carries its digest.
job_options=()
if [[ $tests == ON ]]; then
  ffmpeg_exe=$(scripts/windows/test-ffmpeg.sh | tail -n1)
  job_files=build-win/job-files
  job_zip=$job_files/ffmpeg-4.1-win64-static.zip
  if [[ ! -f $job_zip || $ffmpeg_exe -nt $job_zip ]]; then
    rm -rf "$job_files/zip" && mkdir -p "$job_files/zip/ffmpeg-4.1-win64-static/bin"
    cp "$ffmpeg_exe" "$job_files/zip/ffmpeg-4.1-win64-static/bin/ffmpeg.exe"
    find "$job_files/zip" -exec touch -d '2018-12-17 00:00:00' {} +
    rm -f "$job_zip"
    (cd "$job_files/zip" && TZ=UTC zip -X -q -r ../ffmpeg-4.1-win64-static.zip ffmpeg-4.1-win64-static)
    rm -rf "$job_files/zip"
  fi
  job_options=(-DSENDEFANG_JOB_TEST_FFMPEG_URL=https://ffmpeg.sendefang.test/ffmpeg-4.1-win64-static.zip
               -DSENDEFANG_JOB_TEST_FFMPEG_SHA256="$(sha256sum "$job_zip" | cut -c1-64)")
fi

# A build is a release only when this command line says so: the cache keeps
# no earlier release's settings (they reach one source file and the read-me).
release_defaults=(-DSENDEFANG_RELEASE=OFF -DSENDEFANG_FFMPEG_SHA256= -USENDEFANG_FFMPEG_URL
                  -DSENDEFANG_FFMPEG_SIZE_MB=)
# -O2 rather than CMake's Release -O3: it compiles a seventh faster, and the
# program waits on the network and FFmpeg, not on its own code.
cmake -S . -B build-win/win -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DSENDEFANG_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DwxWidgets_CONFIG_EXECUTABLE="$prefix/bin/wx-config" \
  -DSENDEFANG_HOST_MAKE_CHIME="$PWD/build-win/host/download/make_chime" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  -DSENDEFANG_GUI=ON -DSENDEFANG_TESTS="$tests" "${job_options[@]}" "${release_defaults[@]}" "$@" >/dev/null
# The program and the toolkit-free test programs, listed for test.sh; the
# window's tests need the GTK build and would only cost time here.
gui_tests=" ui_tests ffmpeg_dialog_tests "
targets=(sendefang)
# The job test's program and the window's check at two scales (gui_scale.sh)
# need a display: built here, not listed.
[[ $tests == ON ]] && targets+=(sendefang_job_test window_scale_check)
: >build-win/win/wine-tests.txt
if [[ $tests == ON ]]; then
  while read -r target; do
    [[ $gui_tests == *" $target "* ]] && continue
    targets+=("$target")
    echo "$target" >>build-win/win/wine-tests.txt
  done < <(cmake --build build-win/win --target help | sed -n 's/^\.\.\. \([a-z_]*_tests\)$/\1/p')
fi
cmake --build build-win/win -j"$jobs" --target "${targets[@]}"

rm -rf dist-win/Sendefang
cmake --install build-win/win --prefix dist-win --strip >/dev/null

# A portable program may import only what every Windows 10 brings.
exe=dist-win/Sendefang/sendefang.exe
system_dlls="advapi32 bcrypt comctl32 comdlg32 crypt32 dwmapi gdi32 gdiplus imm32 iphlpapi
  kernel32 msimg32 msvcrt normaliz ole32 oleacc oleaut32 rpcrt4 secur32 shell32 shlwapi user32
  usp10 uxtheme version winhttp winmm winspool.drv wldap32 ws2_32"
allowed=" $(echo $system_dlls) "
foreign=()
while read -r dll; do
  name=$(tr '[:upper:]' '[:lower:]' <<<"${dll%.dll}")
  [[ $allowed == *" $name "* ]] || foreign+=("$dll")
done < <("$triple-objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')
if ((${#foreign[@]})); then
  echo "build.sh: $exe imports DLLs that Windows does not bring: ${foreign[*]}" >&2
  exit 1
fi
subsystem=$("$triple-objdump" -p "$exe" | sed -n 's/^Subsystem\s*//p')
if [[ $subsystem != 00000002* ]]; then
  echo "build.sh: $exe is not a window program (subsystem $subsystem)" >&2
  exit 1
fi
echo "Built $exe ($(du -h "$exe" | cut -f1)) and $(ls dist-win/Sendefang | grep -v '\.exe$' | tr '\n' ' ')"

scripts/windows/package.sh "$prefix"
