#!/usr/bin/env bash
# Installs the Windows cross toolchain (Debian's MinGW-w64 with posix threads) and Wine, and builds
# the static Windows libraries the cross build links from Debian's own source packages
# (`apt-get source`; nothing else is downloaded): OpenSSL (libcrypto and libssl), PCRE (for Poco,
# built the way Debian builds it: with PCRE and zlib from outside), Poco (Foundation, Util, Net,
# Crypto, NetSSL), zstd, libjpeg-turbo and libpng (JUCE's image
# decoders), FreeType (the updater's own font reader), Boost's filesystem library and GoogleTest.
# zlib comes from libz-mingw-w64-dev, JUCE from juce-modules-source, Boost's headers from
# libboost-dev.
#
# Each library goes into its own folder of the cache, named after the source package and its
# version: ${UPDATER_WINDOWS_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/updater-windows-deps}/<pkg>-<version>/.
# A second run reuses every folder whose recipe (this script's build step, the patches, the
# compiler) is unchanged; a new version or recipe rebuilds that library only. The cache's
# current.cmake names the folders in use, for cmake/mingw-w64-x86_64.cmake.
#
# To fetch sources it adds a deb-src entry for the suites the system already uses
# (/etc/apt/sources.list.d/updater-deb-src.sources, a copy of the deb entries with
# "Types: deb-src") and runs apt-get update once. Needs root (or sudo) for that and for the
# packages. Our changes to the sources are small patch files in scripts/windows-patches/<pkg>/,
# each with a line saying why. Wall times go to the output and to <cache>/build-times.log.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
PATCHES=$ROOT/scripts/windows-patches
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-2}
CACHE=${UPDATER_WINDOWS_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/updater-windows-deps}
export UPDATER_WINDOWS_DEPS_DIR=$CACHE
mkdir -p "$CACHE"
CACHE=$(cd "$CACHE" && pwd)
TIMES=$CACHE/build-times.log

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
log() { echo "windows-deps: $*"; }

# --- packages --------------------------------------------------------------------------------
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  libz-mingw-w64-dev wine64 wine xvfb xauth
  libboost-dev juce-modules-source
  cmake ninja-build perl make patch dpkg-dev xz-utils bzip2
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SRC_LIST=/etc/apt/sources.list.d/updater-deb-src.sources
need_update=0
if ! grep -rqs "^Types:.*deb-src\|^deb-src " /etc/apt/sources.list /etc/apt/sources.list.d/; then
  log "adding $SRC_LIST: deb-src entries for the suites of the deb entries"
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$tmp"
  else
    # One-line format: every "deb URI suite components" line again as "deb-src".
    grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed 's/^deb /deb-src /' > "$tmp"
    SRC_LIST=/etc/apt/sources.list.d/updater-deb-src.list
  fi
  $SUDO install -m 644 "$tmp" "$SRC_LIST"
  rm -f "$tmp"
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  $SUDO apt-get update -o DPkg::Lock::Timeout=600
fi
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}"
fi

# --- the cache ---------------------------------------------------------------------------------
COMPILER_ID=$($HOST-g++-posix --version | head -n1)
PREFIXES=()
write_current() {
  { echo "# Written by scripts/windows-deps.sh: the dependency folders in use."
    echo "set(UPDATER_WINDOWS_DEPS_PREFIXES \"$(IFS=';'; echo "${PREFIXES[*]}")\")"; } > "$CACHE/current.cmake.tmp"
  mv "$CACHE/current.cmake.tmp" "$CACHE/current.cmake"
}
# What a build depends on besides the source: its build step, its patches and the compiler.
recipe_of() {
  local pkg=$1
  { declare -f "build_$pkg"; declare -f cmake_build; echo "$COMPILER_ID"; cat "$TOOLCHAIN"
    cat "$PATCHES/$pkg"/*.patch 2>/dev/null || true; } | sha256sum | cut -c1-16
}
# The versions apt could give, newest first (an index may name one the mirror no longer has).
versions_of() {
  apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -u -V -r
}
# The processor time (user and system, in whole seconds) of this shell's finished children so
# far; call it without a subshell (`cpu_seconds >file`), or it counts the subshell's children.
cpu_seconds() {
  times >"$CACHE/.times"
  tail -n 1 "$CACHE/.times" | awk '{ split($1, u, "m"); split($2, s, "m");
    printf "%d\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}
# The version without its epoch, as in the source package's file names.
plain_version() { echo "${1#*:}"; }

# dep <source package> [<extract mode>]: reuse or build one library; sets PREFIX.
dep() {
  local pkg=$1 mode=${2:-full} recipe ver key work start end dsc
  recipe=$(recipe_of "$pkg")
  for ver in $(versions_of "$pkg"); do
    key=$pkg-$(plain_version "$ver")
    PREFIX=$CACHE/$key
    if [ -f "$PREFIX/.recipe" ] && [ "$(cat "$PREFIX/.recipe")" = "$recipe" ]; then
      log "$key: reused"
      PREFIXES+=("$PREFIX"); write_current
      return 0
    fi
    work=$CACHE/work/$pkg
    rm -rf "$work"; mkdir -p "$work"
    start=$(date +%s)
    if ! (cd "$work" && apt-get source --download-only -q "$pkg=$ver" >download.log 2>&1); then
      log "$key: source not to be had from the mirror, trying an older version"
      continue
    fi
    dsc=$(ls "$work"/*.dsc)
    if [ "$mode" = full ]; then
      (cd "$work" && dpkg-source -x "$dsc" src >extract.log 2>&1)
    else
      # Only part of a large source package is built: unpack just that part of the original
      # tarball ($mode is the path pattern inside it) instead of the whole tree.
      mkdir "$work/src"
      tar -xf "$(ls "$work"/*.orig.tar.*[!c])" -C "$work/src" --strip-components=1 --wildcards "$mode"
    fi
    local patch
    for patch in "$PATCHES/$pkg"/*.patch; do
      [ -e "$patch" ] || continue
      patch -d "$work/src" -p1 --forward --quiet < "$patch"
    done
    rm -rf "$PREFIX"; mkdir -p "$PREFIX"
    export DEP_VERSION=$ver
    log "$key: building (log: $work/build.log)"
    # The build's processor time besides its wall time: on a busy machine the processor time,
    # halved, is about what two idle cores would take.
    local status=0 cpu
    cpu_seconds >"$work/cpu.before"
    # In the background and waited for: a command tested with || or if would run the build with
    # errexit off, and a failed step would go unnoticed.
    (cd "$work/src" && "build_$pkg" "$PREFIX") >"$work/build.log" 2>&1 &
    wait $! || status=$?
    cpu_seconds >"$work/cpu.after"
    if [ $status != 0 ]; then
      tail -n 40 "$work/build.log"
      log "$key: build failed (log: $work/build.log)"
      exit 1
    fi
    echo "$recipe" > "$PREFIX/.recipe"
    end=$(date +%s)
    cpu=$(( $(cat "$work/cpu.after") - $(cat "$work/cpu.before") ))
    log "$key: fetched and built in $((end - start)) s ($cpu s of processor time)"
    echo "$(date -u +%FT%TZ) $key $((end - start)) s wall, $cpu s cpu, load $(cut -d' ' -f1-3 /proc/loadavg)" >> "$TIMES"
    rm -rf "$work"
    PREFIXES+=("$PREFIX"); write_current
    return 0
  done
  log "$pkg: no version of the source package could be fetched"
  exit 1
}

# cmake_build <prefix> <cmake options...>: configure, build and install a CMake project
# with the project's own toolchain file, static and optimized.
cmake_build() {
  local prefix=$1; shift
  cmake -S . -B _build -G Ninja --toolchain "$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build _build -j "$JOBS"
  cmake --install _build
}

# --- the libraries -------------------------------------------------------------------------------
build_libzstd() {
  # The library only: no programs, no multithreaded compression, no legacy formats.
  cd build/cmake
  cmake_build "$1" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
}

build_libjpeg-turbo() {
  # Without SIMD (that needs nasm); JUCE also includes jpegint.h, which the install leaves out.
  cmake_build "$1" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
  cp jpegint.h "$1/include/"
}

build_libpng1.6() {
  cmake_build "$1" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}

build_freetype() {
  # The updater reads font collections (.ttc) with FreeType itself; no optional formats. Its gzip
  # reader uses MinGW's zlib (without one it compiles in its own copy, whose symbols clash with
  # zlib's in the final link).
  cmake_build "$1" -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}

build_pcre3() {
  # Poco's regular expressions need UTF-8 and Unicode properties; nothing else.
  cmake_build "$1" -DPCRE_BUILD_PCRECPP=OFF -DPCRE_BUILD_PCREGREP=OFF -DPCRE_BUILD_TESTS=OFF \
    -DPCRE_SUPPORT_UTF=ON -DPCRE_SUPPORT_UNICODE_PROPERTIES=ON
}

build_googletest() {
  cmake_build "$1" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=OFF
}

build_boost1.74() {
  # Boost's compiled filesystem library alone; every header comes from libboost-dev, which must
  # be the same Boost release. The prefix's include/ holds only a link to that boost/ folder, so
  # the cross build never sees the rest of /usr/include.
  local headers source
  headers=$(grep -o '"1_[0-9_]*"' /usr/include/boost/version.hpp | tr -d '"')
  source=$(echo "$DEP_VERSION" | sed -E 's/^([0-9]+)\.([0-9]+)\..*/\1_\2/')
  [ "$headers" = "$source" ] || { echo "libboost-dev has Boost $headers, the source package $source"; return 1; }
  mkdir -p "$1/include" "$1/lib" obj
  ln -sfn /usr/include/boost "$1/include/boost"
  local f
  for f in libs/filesystem/src/*.cpp; do
    $HOST-g++-posix -std=c++17 -O2 -DNDEBUG -DBOOST_FILESYSTEM_SOURCE -DBOOST_FILESYSTEM_STATIC_LINK=1 \
      -DBOOST_ALL_NO_LIB -I"$1/include" -c "$f" -o "obj/$(basename "$f" .cpp).o" &
    # Two compilers at a time.
    if [ "$(jobs -r | wc -l)" -ge "$JOBS" ]; then wait -n; fi
  done
  wait
  $HOST-ar rcs "$1/lib/libboost_filesystem.a" obj/*.o
}

build_openssl() {
  # libcrypto and libssl only, static, without what the updater and Poco never use: engines,
  # loadable modules, the legacy provider, and ciphers and protocols of no use to an HTTPS client.
  # CC is "gcc-posix" after the cross prefix: the same compiler as the rest of the build.
  ./Configure mingw64 --cross-compile-prefix=$HOST- CC=gcc-posix --prefix="$1" --libdir=lib \
    no-shared no-tests no-engine no-module no-dso no-legacy no-comp no-srp no-gost no-idea \
    no-mdc2 no-seed no-whirlpool no-camellia no-aria no-sm2 no-sm3 no-sm4 no-cms no-ts no-cmp \
    no-rfc3779 no-srtp no-dtls no-ssl-trace no-ui-console no-autoload-config
  make -j "$JOBS" build_libs
  make install_dev
}

build_poco() {
  # Built as Debian builds it, with PCRE and zlib from outside (so the final link has one zlib,
  # MinGW's), with only the parts the updater and its tests link: Foundation, Net, Crypto and
  # NetSSL (with Util, which NetSSL needs; without its XML and JSON configurations). PCRE_STATIC:
  # pcre.h otherwise declares its functions as DLL imports on Windows.
  cmake_build "$1" -DPOCO_UNBUNDLED=ON \
    -DCMAKE_C_FLAGS="-DPCRE_STATIC" -DCMAKE_CXX_FLAGS="-DPCRE_STATIC" \
    -DENABLE_FOUNDATION=ON -DENABLE_UTIL=ON -DENABLE_NET=ON -DENABLE_CRYPTO=ON -DENABLE_NETSSL=ON \
    -DENABLE_XML=OFF -DENABLE_ZIP=OFF -DENABLE_JSON=OFF -DENABLE_ENCODINGS=OFF \
    -DENABLE_MONGODB=OFF -DENABLE_REDIS=OFF -DENABLE_PDF=OFF -DENABLE_SEVENZIP=OFF \
    -DENABLE_APACHECONNECTOR=OFF -DENABLE_DATA=OFF -DENABLE_DATA_SQLITE=OFF \
    -DENABLE_DATA_MYSQL=OFF -DENABLE_DATA_POSTGRESQL=OFF -DENABLE_DATA_ODBC=OFF \
    -DENABLE_ACTIVERECORD=OFF -DENABLE_ACTIVERECORD_COMPILER=OFF -DENABLE_PAGECOMPILER=OFF \
    -DENABLE_PAGECOMPILER_FILE2PAGE=OFF -DENABLE_JWT=OFF -DENABLE_PROMETHEUS=OFF \
    -DENABLE_POCODOC=OFF -DENABLE_TESTS=OFF -DENABLE_NETSSL_WIN=OFF -DENABLE_CPPPARSER=OFF
  # Debian leaves Poco's own find modules out of the install; the config files need them.
  cp cmake/FindPCRE.cmake "$1/cmake/" 2>/dev/null || cp cmake/FindPCRE.cmake "$1"/lib/cmake/Poco/
  # Util's package file asks for XML and JSON even when Util was built without them.
  sed -i '/find_dependency(PocoXML)/d; /find_dependency(PocoJSON)/d' "$1"/cmake/PocoUtilConfig.cmake
}

total_start=$(date +%s)
dep libzstd
dep libjpeg-turbo
dep libpng1.6
dep freetype
dep googletest
dep boost1.74 '*/libs/filesystem/src/*'
dep pcre3
dep openssl
dep poco
total_end=$(date +%s)
log "all libraries ready in $((total_end - total_start)) s: $CACHE/current.cmake"
echo "$(date -u +%FT%TZ) all $((total_end - total_start)) s" >> "$TIMES"
