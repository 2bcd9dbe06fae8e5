#!/usr/bin/env bash
# Builds the libraries of the Windows program as static libraries for
# x86_64-w64-mingw32 from Debian's own source packages: wxWidgets 3.2 (msw),
# libcurl with Schannel, zlib, libzip, GoogleTest and the nlohmann-json headers,
# and OpenSSL for the tests' TLS servers.
#
# The prefix lies outside the work tree and is named after the source versions
# and this recipe, so a second run with the same versions only checks the
# versions. Prints the prefix as the last line on stdout; everything else goes
# to stderr.
#
#   build-deps.sh                 the program's libraries
#   build-deps.sh --with-openssl  also OpenSSL for the test programs
#   build-deps.sh --print-sources the sources entry and proxy settings the
#                                 source packages would be fetched with
#
# The source packages come from the machine's own Debian mirror: the first
# enabled bookworm entry with the main component in apt's sources, through
# apt's own proxy settings (Acquire::http::Proxy and the like, apt.conf).
#
#   SENDEFANG_WIN_CACHE  where prefixes live (default /var/cache/sendefang-win)
#   DEBIAN_MIRROR        a Debian mirror to take instead of apt's
set -euo pipefail
exec 3>&1 1>&2

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${SENDEFANG_WIN_CACHE:-/var/cache/sendefang-win}
triple=x86_64-w64-mingw32
jobs=$(nproc)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
packages=(zlib libzip curl wxwidgets3.2 googletest nlohmann-json3 openssl)
# Only their licence texts are taken: the runtime and the C++ library of the
# compiler, which the program links statically.
toolchain_packages=(mingw-w64 gcc-12)

# The deb-src entry (deb822) for bookworm's main component: from the first
# enabled Debian entry of apt's own sources (one-line or deb822, in the order
# apt reads them), with its URI and its Signed-By; DEBIAN_MIRROR replaces it.
debian_sources() {
  if [[ -n ${DEBIAN_MIRROR:-} ]]; then
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: %s\n' \
      "$DEBIAN_MIRROR" /usr/share/keyrings/debian-archive-keyring.gpg
    return
  fi
  local list='' parts='' files=() f
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  [[ -f $list ]] && files+=("$list")
  if [[ -d $parts ]]; then
    while read -r f; do
      [[ $f == *.list || $f == *.sources ]] && [[ -f $parts/$f ]] && files+=("$parts/$f")
    done < <(LC_ALL=C ls "$parts")
  fi
  ((${#files[@]})) || return 1
  awk '
    function has(list, word,   n, i, w) {
      n = split(list, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] == word) return 1
      return 0
    }
    function found(uri, signed) {
      printf "Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\n", uri
      if (signed != "") printf "Signed-By:%s\n", signed
      done = 1
      exit
    }
    function paragraph(   u) {
      if (tolower(f["enabled"]) != "no" && (has(f["types"], "deb") || has(f["types"], "deb-src")) &&
          has(f["suites"], "bookworm") && has(f["components"], "main")) {
        split(f["uris"], u, /[ \t]+/)
        if (u[1] != "" && u[1] !~ /^cdrom:/) found(u[1], raw)
      }
      split("", f); raw = ""; key = ""; fields = 0
    }
    FNR == 1 { if (fields) paragraph(); deb822 = FILENAME ~ /\.sources$/ }
    deb822 {
      if ($0 ~ /^#/) next
      if ($0 ~ /^[ \t]*$/) { if (fields) paragraph(); next }
      if ($0 ~ /^[ \t]/) {  # the field above goes on
        if (key == "signed-by") raw = raw "\n" $0
        else f[key] = f[key] " " $0
        next
      }
      key = tolower(substr($0, 1, index($0, ":") - 1))
      value = substr($0, index($0, ":") + 1)
      if (key == "signed-by") raw = value
      sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
      f[key] = value; fields = 1
      next
    }
    {
      line = $0; sub(/#.*/, "", line)
      signed = ""
      if (match(line, /\[[^]]*\]/)) {
        options = substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
        n = split(options, o, /[ \t]+/)
        for (i = 1; i <= n; i++) if (tolower(o[i]) ~ /^signed-by=/) signed = " " substr(o[i], 11)
      }
      n = split(line, w, /[ \t]+/)
      j = 0
      for (i = 1; i <= n; i++) if (w[i] != "") v[++j] = w[i]
      if (j >= 4 && (v[1] == "deb" || v[1] == "deb-src") && v[3] == "bookworm" && v[2] !~ /^cdrom:/)
        for (i = 4; i <= j; i++) if (v[i] == "main") found(v[2], signed)
    }
    END {
      if (!done && fields) paragraph()
      if (!done) exit 1
    }
  ' "${files[@]}"
}
no_sources="build-deps: apt's sources have no enabled Debian entry for bookworm with main; set DEBIAN_MIRROR"

# A private apt state: the machine's sources and lists stay as they are. Its
# configuration (apt.conf and apt.conf.d, with any proxy) is the machine's.
apt_dir=$cache/apt
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o APT::Sandbox::User=root)

if [[ ${1:-} == --print-sources ]]; then
  debian_sources >&3 || { echo "$no_sources"; exit 1; }
  apt-config "${apt_opts[@]}" dump | grep -i '^Acquire::[a-z+]*::Proxy' >&3 || true
  exit 0
fi

for tool in "$triple-gcc-posix" "$triple-g++-posix" apt-get dpkg-source cmake make; do
  command -v "$tool" >/dev/null || { echo "build-deps: $tool is missing (scripts/install-deps.sh --tests installs it)"; exit 1; }
done

sources=$(debian_sources) || { echo "$no_sources"; exit 1; }
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
echo "$sources" >"$apt_dir/sources.list.d/debian.sources"

versions_file=$apt_dir/versions
if apt-get "${apt_opts[@]}" update -qq; then
  : >"$versions_file.new"
  for p in "${packages[@]}" "${toolchain_packages[@]}"; do
    dsc=$(apt-get "${apt_opts[@]}" source --print-uris -qq "$p" | awk '$2 ~ /\.dsc$/ {print $2; exit}')
    [[ -n $dsc ]] || { echo "build-deps: no source package $p"; exit 1; }
    echo "$dsc" >>"$versions_file.new"
  done
  mv "$versions_file.new" "$versions_file"
elif [[ -s $versions_file ]]; then
  echo "build-deps: the mirror is unreachable; using the versions seen last time"
else
  echo "build-deps: cannot read the source package index"; exit 1
fi

# One prefix per set of source versions and compiler; inside it, each library
# carries a stamp with the hash of its recipe, so a changed recipe rebuilds
# only that library.
# OpenSSL's version goes into its own stamp, so the tests' library does not
# move the program's prefix; the toolchain's packages give only licence texts.
key=$( { grep -v -E '^(openssl|mingw-w64|gcc-12)_' "$versions_file"; "$triple-g++-posix" --version | head -n1; } |
      sha256sum | cut -c1-16)
prefix=$cache/$key
work=$cache/work-$key
mkdir -p "$prefix/lib" "$prefix/include"

log() { echo "build-deps: $* ($(date +%T))"; }
# Runs a step with its output in a log file; shows the end of it on failure.
step() {  # name, command...
  local name=$1; shift
  if ! "$@" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log"
    echo "build-deps: $name failed; the whole log is $work/$name.log"
    exit 1
  fi
}
# The unpacked source of a package, fetched on first use.
# The libraries build side by side: one fetch at a time.
src() {
  local dir
  exec 9>"$work/.src-lock"
  flock 9
  dir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1)
  if [[ -z $dir ]]; then
    (cd "$work" && apt-get "${apt_opts[@]}" source -qq "$1" >/dev/null)
    dir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1)
  fi
  exec 9>&-
  [[ -n $dir ]] || { echo "build-deps: no source for $1" >&2; exit 1; }
  echo "$dir"
}
cmake_dep() {  # name, source dir, options...
  local name=$1 s=$2; shift 2
  rm -rf "$work/$name-build"
  step "$name-configure" cmake -S "$s" -B "$work/$name-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DSENDEFANG_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  step "$name-build" cmake --build "$work/$name-build" -j"$jobs"
  step "$name-install" cmake --install "$work/$name-build"
}

build_zlib() {
  # Its source package has no Windows makefile; the library is these files.
  local s objs=() f
  s=$(src zlib)
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
           inftrees trees uncompr zutil; do
    step zlib "$triple-gcc-posix" -O2 -c "$s/$f.c" -o "$work/zlib-$f.o"
    objs+=("$work/zlib-$f.o")
  done
  rm -f "$prefix/lib/libz.a"
  step zlib "$triple-ar" rcs "$prefix/lib/libz.a" "${objs[@]}"
  install -m644 "$s/zlib.h" "$s/zconf.h" "$prefix/include/"
}

build_json() {
  cmake_dep json "$(src nlohmann-json3)" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_gtest() {
  cmake_dep gtest "$(src googletest)" -DBUILD_GMOCK=ON
}

build_libzip() {
  cmake_dep libzip "$(src libzip)" \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  # Only a static library is there: its users link its private libraries too,
  # and its header must not declare the functions as DLL imports.
  local pc=$prefix/lib/pkgconfig/libzip.pc private
  private=$(sed -n 's/^Libs.private: *//p' "$pc")
  sed -i -e "s|^Libs: \(.*\)|Libs: \1 $private|" -e 's|^Cflags: \(.*\)|Cflags: \1 -DZIP_STATIC|' "$pc"
}

build_curl() {
  local b version
  b=$(src curl)/build-win
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" &&
   step curl-configure ../configure --host="$triple" --prefix="$prefix" CC="$triple-gcc-posix" \
     --with-schannel --without-zlib --without-brotli --without-zstd --without-libpsl \
     --without-libidn2 --without-nghttp2 --disable-shared --enable-static --disable-ldap \
     --disable-manual --disable-dependency-tracking \
     `# only HTTP and HTTPS, through any proxy: the program allows no other protocol` \
     --disable-ftp --disable-file --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
     --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
     --disable-mqtt &&
   step curl-build make -C lib -j"$jobs" &&
   step curl-install make -C lib install &&
   step curl-headers make -C include install)
  # CMake's FindCURL prefers a package configuration; this one carries what a
  # static libcurl needs from Windows.
  mkdir -p "$prefix/lib/cmake/CURL"
  cat >"$prefix/lib/cmake/CURL/CURLConfig.cmake" <<'CONFIG'
get_filename_component(_curl_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${_curl_prefix}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_curl_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;advapi32;normaliz;iphlpapi")
endif()
set(CURL_FOUND TRUE)
set(CURL_LIBRARIES CURL::libcurl)
set(CURL_INCLUDE_DIRS "${_curl_prefix}/include")
CONFIG
  version=$(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"/\1/p' "$prefix/include/curl/curlver.h")
  cat >"$prefix/lib/cmake/CURL/CURLConfigVersion.cmake" <<VERSION
set(PACKAGE_VERSION "$version")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
VERSION
}

# Only the tests use OpenSSL: their loopback TLS servers and throwaway
# certificates. The program itself hashes with CNG and talks TLS through Schannel.
build_openssl() {
  local s
  s=$(src openssl)
  (cd "$s" &&
   step openssl-configure env CC="$triple-gcc-posix" AR="$triple-ar" RANLIB="$triple-ranlib" \
     RC="$triple-windres" ./Configure mingw64 --prefix="$prefix" --libdir=lib no-shared \
     no-module no-tests no-engine no-legacy no-dso no-comp no-idea no-rc5 no-md2 \
     no-mdc2 no-whirlpool no-camellia no-aria no-seed no-sm2 no-sm3 no-sm4 no-srp no-ts \
     `# the servers speak TLS with RSA and EC keys; nothing else is used` \
     no-dtls no-srtp no-ct no-ocsp no-cms no-cmp no-psk no-des no-dsa no-rc2 no-rc4 no-bf no-cast \
     no-blake2 no-siphash no-siv no-scrypt no-ocb no-gost no-ui-console no-async &&
   step openssl-build make -j"$jobs" build_libs &&
   step openssl-install make install_dev)
}

# Only the base and core libraries, which the program links (wx-config's core,base),
# with the controls, dialogs and services it and its tests use: the libraries
# net, adv and qa, and every feature named here, are left out.
build_wx() {
  local b only_core_base=(__netlib___depname= __install_netlib___depname= __advlib___depname=
                          __install_advlib___depname= __qalib___depname= __install_qalib___depname=)
  b=$(src wxwidgets3.2)/build-win
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" &&
   step wx-configure ../configure --host="$triple" --prefix="$prefix" --with-msw --disable-shared \
     CC="$triple-gcc-posix" CXX="$triple-g++-posix" --enable-pch --disable-dependency-tracking \
     --without-libpng --without-libjpeg --without-libtiff --without-expat --without-zlib \
     --without-liblzma --without-opengl --disable-svg --disable-xrc --disable-html \
     --disable-webview --disable-mediactrl --disable-stc --disable-richtext --disable-propgrid \
     --disable-ribbon --disable-aui --disable-sys-libs \
     --disable-grid --disable-printarch --disable-postscript --disable-docview --disable-mdi \
     --disable-mdidoc --disable-help --disable-mshtmlhelp --disable-htmlhelp --disable-calendar \
     --disable-datepick --disable-timepick --disable-wizarddlg --disable-treelist \
     --disable-animatectrl --disable-splash --disable-tipdlg --disable-joystick --disable-ipc \
     --disable-fswatcher --disable-sockets --disable-protocols --disable-protocol --disable-url \
     --disable-fs_inet --disable-webrequest --disable-secretstore --disable-debugreport \
     --disable-metafile --disable-sash --disable-bannerwindow --disable-richtooltip \
     --disable-notifmsg --disable-taskbaricon --disable-addremovectrl --disable-rearrangectrl \
     --disable-prefseditor --disable-creddlg --disable-fontpicker --disable-colourpicker \
     --disable-filepicker --disable-dirpicker --disable-filectrl --disable-aboutdlg \
     --disable-treebook --disable-toolbook --disable-listbook --disable-choicebook \
     --disable-searchctrl --disable-odcombobox --disable-bmpcombobox \
     --disable-infobar --disable-hyperlink --disable-actindicator --disable-spellcheck \
     --disable-gif --disable-pcx --disable-iff --disable-pnm --disable-tga --disable-dialupman \
     --disable-fontdlg --disable-finddlg --disable-numberdlg --disable-miniframe \
     --disable-filehistory --disable-snglinst --disable-fs_archive --disable-fs_zip \
     --disable-tarstream &&
   step wx-build make -j"$jobs" "${only_core_base[@]}" &&
   step wx-install make install "${only_core_base[@]}")
}

# The licence texts that a program linked with these libraries passes on,
# from the same source packages: package, folder under $prefix/notices, files.
licences=(
  "wxwidgets3.2 wxWidgets docs/licence.txt docs/licendoc.txt docs/lgpl.txt docs/gpl.txt"
  "wxwidgets3.2 PCRE2 3rdparty/pcre/LICENCE"
  "curl libcurl COPYING"
  "libzip libzip LICENSE"
  "zlib zlib LICENSE"
  "nlohmann-json3 nlohmann-json LICENSE.MIT"
  "mingw-w64 MinGW-w64 COPYING.MinGW-w64-runtime/COPYING.MinGW-w64-runtime.txt"
  "mingw-w64 winpthreads mingw-w64-libraries/winpthreads/COPYING"
)
# Notices that stand in a source file's comment: package|folder|file|the
# notice's first and last line (a part of each)|the text's name.
comment_notices=(
  "gcc-12|fast_float|libstdc++-v3/src/c++17/fast_float/fast_float.h|fast_float by Daniel Lemire|DEALINGS IN THE SOFTWARE.|LICENSE.txt"
  "wxwidgets3.2|wxWidgets|src/common/xpmdecod.cpp|Copyright (C) 2001 ImageMagick|ImageMagick Studio.|xpmdecod-ImageMagick.txt"
  "wxwidgets3.2|wxWidgets|include/wx/scopedptr.h|(C) Copyright Greg Colvin|no claim as to its suitability|scopedptr-Boost.txt"
)
# GCC's source package holds GCC's own tarball; only the files named come out.
gcc_files() {  # files...
  local dir=$work/gcc-12-files tarball f members=()
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$work" && flock 9 && apt-get "${apt_opts[@]}" source --download-only -qq gcc-12 >/dev/null) 9>"$work/.src-lock"
  tarball=$(find "$work" -maxdepth 1 -name 'gcc-12_*.orig.tar.*' | head -n1)
  [[ -n $tarball ]] || { echo "build-deps: no source for gcc-12" >&2; exit 1; }
  for f in "$@"; do members+=("*/$f"); done
  tar -xOf "$tarball" --wildcards '*/gcc-*.tar.xz' |
    tar -xJ -C "$dir" --strip-components=1 --wildcards "${members[@]}"
  echo "$dir"
}
# The lines of a comment from the one holding FIRST to the one holding LAST,
# without the comment's markers and frame.
comment_notice() {  # file, first, last
  awk -v first="$2" -v last="$3" '
    !on && index($0, first) { on = 1 }
    on {
      line = $0
      sub(/^[ \t]*(\/\/|%|\*)?/, "", line); sub(/[ \t]*%?[ \t]*$/, "", line)
      lines[++n] = line
      if (index($0, last)) exit
    }
    END {
      if (!n || !index(lines[n], last)) exit 1
      indent = 1000
      for (i = 1; i <= n; i++) if (lines[i] ~ /[^ ]/) { match(lines[i], /^ */); if (RLENGTH < indent) indent = RLENGTH }
      for (i = 1; i <= n; i++) print substr(lines[i], indent + 1)
    }' "$1"
}
source_of() {  # package
  sed -n "s|^\(.*/\)\{0,1\}\($1_[^/]*\)\.dsc\$|\2|p" "$versions_file" | head -n1
}
# The toolchain's texts ought to be those of the installed compiler and runtime.
check_toolchain_sources() {
  local want have
  for want in "mingw-w64 $(dpkg-query -W -f='${source:Version}' mingw-w64-x86-64-dev 2>/dev/null)" \
              "gcc-12 $(dpkg-query -W -f='${Built-Using}' g++-mingw-w64-x86-64-posix 2>/dev/null | sed -n 's/.*gcc-12 (= \([^)]*\)).*/\1/p')"; do
    have=$(source_of "${want%% *}")
    [[ $have == "${want%% *}_${want#* }" ]] ||
      echo "build-deps: the licence texts come from $have, the installed toolchain is built from ${want%% *} ${want#* }"
  done
}
# Not part of any library's recipe: collecting them never rebuilds a library.
# (PREFIX/licences, which earlier versions of this script kept, is left alone.)
licences_stamp() { { declare -p licences comment_notices; declare -f gcc_files comment_notice; } | sha256sum | cut -c1-16; }
licences_done() { [[ $(cat "$prefix/.done-notices" 2>/dev/null) == "$(licences_stamp)" ]]; }
collect_licences() {
  local entry package name files s f first last text
  licences_done && return 0
  log "licences"
  mkdir -p "$work"
  check_toolchain_sources
  rm -rf "$prefix/notices"
  # Which source the texts come from, for the release's reader.
  for entry in "${licences[@]}"; do
    read -r package name files <<<"$entry"
    s=$(src "$package")
    mkdir -p "$prefix/notices/$name"
    for f in $files; do install -m644 "$s/$f" "$prefix/notices/$name/"; done
    echo "Aus dem Debian-Quellpaket $(source_of "$package"): ${files// /, }" >>"$prefix/notices/$name/QUELLE.txt"
  done
  for entry in "${comment_notices[@]}"; do
    IFS='|' read -r package name f first last text <<<"$entry"
    if [[ $package == gcc-12 ]]; then s=$(gcc_files "$f"); else s=$(src "$package"); fi
    mkdir -p "$prefix/notices/$name"
    comment_notice "$s/$f" "$first" "$last" >"$prefix/notices/$name/$text" ||
      { echo "build-deps: $f of $package has no notice from '$first' to '$last'"; exit 1; }
    echo "Aus dem Debian-Quellpaket $(source_of "$package"): der Hinweis im Kommentar von $f, als $text" \
      >>"$prefix/notices/$name/QUELLE.txt"
  done
  licences_stamp >"$prefix/.done-notices"
}

# Quick ones first, so a fault shows early; wxWidgets takes most of the time.
# OpenSSL only with --with-openssl: the Windows test programs need it.
components=(zlib json gtest libzip curl wx)
[[ ${1:-} == --with-openssl ]] && components+=(openssl)
toolchain_hash=$(sha256sum <"$toolchain")
todo=()
for c in "${components[@]}"; do
  recipe=$(declare -f "build_$c")
  [[ $c == openssl ]] && recipe+=$(grep '^openssl_' "$versions_file")
  # Libraries built with CMake also depend on the toolchain file.
  [[ $recipe == *cmake_dep* ]] && recipe+=$toolchain_hash
  stamp=$(sha256sum <<<"$recipe" | cut -c1-16)
  [[ $(cat "$prefix/.done-$c" 2>/dev/null) == "$stamp" ]] || todo+=("$c:$stamp")
done
if ((${#todo[@]} == 0)); then
  echo "build-deps: reusing $prefix"
  if ! licences_done; then
    collect_licences
    rm -rf "$work"
  fi
  echo "$prefix" >&3
  exit 0
fi

echo "build-deps: building into $prefix"
rm -rf "$work"
mkdir -p "$work"
build() {  # components, in the order they depend on each other
  local c item begin
  for c in "$@"; do
    for item in "${todo[@]}"; do
      [[ ${item%%:*} == "$c" ]] || continue
      begin=$SECONDS
      log "$c"
      rm -f "$prefix/.done-$c"
      "build_$c"
      echo "${item#*:}" >"$prefix/.done-$c"
      log "$c built in $((SECONDS - begin)) s"
    done
  done
}
# Three lines of work side by side: each configure script runs on one core,
# so while one line configures, the others compile. Their makes share the
# cores; wxWidgets, the longest, starts at once.
begin=$SECONDS
pids=()
build wx & pids+=($!)
build zlib libzip curl & pids+=($!)
build json gtest openssl & pids+=($!)
(collect_licences) & pids+=($!)
kill_tree() { local p; for p in $(pgrep -P "$1"); do kill_tree "$p"; done; kill "$1" 2>/dev/null || true; }
while ((${#pids[@]})); do
  if ! wait -n -p ended "${pids[@]}"; then
    for pid in "${pids[@]}"; do [[ $pid == "$ended" ]] || kill_tree "$pid"; done
    echo "build-deps: stopped the other libraries' builds after the failure above"
    exit 1
  fi
  for i in "${!pids[@]}"; do [[ ${pids[i]} == "$ended" ]] && unset 'pids[i]'; done
done
cp "$versions_file" "$prefix/versions"
rm -rf "$work"
log "done in $((SECONDS - begin)) s"
echo "$prefix" >&3
