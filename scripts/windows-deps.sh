#!/usr/bin/env bash
# Builds the libraries the Windows program links and that Debian does not package for
# mingw-w64, from Debian's own source packages, static, for x86_64-w64-mingw32. The
# header-only ones (Boost, toml++, nlohmann/json, fmt) are Debian's -dev packages, linked in.
#
# The result is kept outside the clone, in $TESSARY_WINDOWS_DEPS_CACHE (default
# /var/cache/tessary-windows-deps)/<key>, where the key is a hash of this recipe, the
# toolchain file and the compiler; "current" points at the newest. A later run with the same
# key does nothing. The prefix is printed on the last line.
#
# Usage: scripts/windows-deps.sh            (as root the first time: it installs packages)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=${TESSARY_WINDOWS_DEPS_CACHE:-/var/cache/tessary-windows-deps}
toolchain=$here/../cmake/windows-toolchain.cmake
jobs=2

# Versions served by Debian 12's archive and its security archive. A newer security upload
# is sometimes listed but not yet served; pin one that downloads.
packages=(
  "openssl 3.0.20-1~deb12u2"
  "nghttp2 1.52.0-1+deb12u3"
  "libjpeg-turbo 1:2.1.5-2"
  "libde265 1.0.11-1+deb12u2"
  "libheif 1.15.1-1+deb12u1"
  "qrencode 4.1.1-1"
  "googletest 1.12.1-0.2"
)
# Packages whose Debian part (debian.tar) the archive does not serve: their upstream tarball
# is taken alone, after checking it against the signed .dsc.
upstream_only=" qrencode "

# The machine is shared: take idle processor time only.
renice -n 19 $$ > /dev/null

say() { printf '[windows-deps] %s\n' "$*" >&2; }
die() {
  say "error: $*"
  exit 1
}

install_packages() {
  local wanted missing=()
  wanted=$(grep -v '^#' "$here/packages-windows.txt" | sed '/^$/d')
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return
  [[ $(id -u) == 0 ]] || die "missing packages (run as root once): ${missing[*]}"
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

install_packages

compiler=$(x86_64-w64-mingw32-g++-posix --version | head -1)
key=$(cat "$0" "$toolchain" <(echo "$compiler") | sha256sum | cut -c1-16)
prefix=$root/$key

if [[ -f $prefix/.complete ]]; then
  ln -sfn "$key" "$root/current"
  say "cached: $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$root"
exec 9> "$root/.lock"
flock 9 # one build at a time; a second caller waits and then finds it cached
if [[ -f $prefix/.complete ]]; then
  ln -sfn "$key" "$root/current"
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
cd "$root"

# A private apt set-up that lists Debian's source packages without touching the machine's
# own sources or package lists.
apt_dir=$root/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat > "$apt_dir/sources.list" << 'EOF'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
EOF
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root")
say "reading Debian's source lists"
apt-get "${apt_opts[@]}" -q update > /dev/null || die "apt-get update of the source lists failed"

# The libraries install into one staging folder that outlives a run, each stamped with a
# hash of its own recipe: a run that stopped half-way, or changed one recipe, rebuilds only
# what changed.
sources=$root/sources
work=$root/work
stage=$root/stage
mkdir -p "$sources" "$work" "$stage"

# have_all <dsc>: the .dsc and every file it lists are here (the Debian part may be absent
# for an upstream-only package).
have_all() {
  [[ -f $1 ]] || return 1
  local f
  for f in $(sed -n '/^Files:/,/^[^ ]/p' "$1" | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $3}'); do
    [[ -f $sources/$f || ($upstream_only == *" $pkg "* && $f == *.debian.*) ]] || return 1
  done
}

# fetch <package> <version>: leaves the unpacked source in $work/<package>.
fetch() {
  local pkg=$1 version=$2 upstream=${2#*:}
  upstream=${upstream%-*}
  local dsc="${pkg}_${2#*:}.dsc"
  local listed
  listed=$(apt-cache "${apt_opts[@]}" showsrc "$pkg" 2> /dev/null | sed -n 's/^Version: //p')
  grep -qxF "$version" <<< "$listed" ||
    die "$pkg $version is not listed by Debian's source archive; pin one of: $(echo $listed)"
  if ! have_all "$sources/$dsc"; then
    say "downloading $pkg $version"
    if ! (cd "$sources" && apt-get "${apt_opts[@]}" -q source --download-only "$pkg=$version" > /dev/null 2>&1); then
      [[ $upstream_only == *" $pkg "* && -f $sources/$dsc ]] ||
        die "Debian's archive did not serve $pkg $version; pin a version that downloads in $0"
    fi
  fi
  if [[ $upstream_only == *" $pkg "* ]]; then
    local orig sum
    orig=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/p' "$sources/$dsc" | awk '/orig\.tar/ {print $3; exit}')
    sum=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/p' "$sources/$dsc" | awk '/orig\.tar/ {print $1; exit}')
    [[ -n $orig && -f $sources/$orig ]] || die "no upstream tarball for $pkg $version"
    echo "$sum  $sources/$orig" | sha256sum -c --quiet - || die "$orig does not match its .dsc"
    rm -rf "${work:?}/$pkg"
    mkdir -p "$work/$pkg"
    tar -xf "$sources/$orig" -C "$work/$pkg" --strip-components=1
  else
    rm -rf "${work:?}/$pkg"
    dpkg-source --no-check -x "$sources/$dsc" "$work/$pkg" > /dev/null ||
      die "could not unpack $pkg $version"
  fi
}

# Every CMake project below builds with the project's own toolchain file, into $stage.
cmake_build() {
  local pkg=$1
  shift
  cmake -S "$work/$pkg" -B "$work/$pkg/_build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTESSARY_WINDOWS_DEPS="$stage" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" > "$work/$pkg.configure.log" 2>&1 ||
    die "configuring $pkg failed, see $work/$pkg.configure.log"
  cmake --build "$work/$pkg/_build" -j "$jobs" > "$work/$pkg.build.log" 2>&1 ||
    die "building $pkg failed, see $work/$pkg.build.log"
  cmake --install "$work/$pkg/_build" > /dev/null || die "installing $pkg failed"
}

# build <package> <version>, unless the stage already holds this very recipe.
build() {
  local pkg=$1 version=$2 fn="build_${1//-/_}" stamp t0
  stamp=$stage/.built-$pkg-$( (declare -f "$fn" fetch cmake_build; echo "$version") |
    cat - "$toolchain" <(echo "$compiler") | sha256sum | cut -c1-16)
  if [[ -f $stamp ]]; then
    say "$pkg $version: already built"
    return
  fi
  rm -f "$stage/.built-$pkg-"*
  t0=$(date +%s)
  "$fn" "$version"
  touch "$stamp"
  say "$pkg $version: built in $(($(date +%s) - t0)) s"
}

build_openssl() {
  fetch openssl "$1"
  # OPENSSLDIR is where OpenSSL would look for openssl.cnf: it must be a folder only
  # administrators may write, never one any user could create (a Linux-style path is one on
  # Windows: \usr\local\ssl on the current drive). Configure, running on Linux, takes
  # "C:/..." for a relative path and prefixes it, so the folders are given to make instead.
  # The program also never loads a configuration (no-autoload-config here,
  # OPENSSL_INIT_NO_LOAD_CONFIG in the code), and providers and engines are built in.
  local ssldir="C:/Program Files/Common Files/SSL"
  (cd "$work/openssl" &&
    ./Configure mingw64 no-shared no-module no-engine no-tests no-autoload-config \
      --prefix="$stage" --libdir=lib \
      CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
      RANLIB=x86_64-w64-mingw32-ranlib RC=x86_64-w64-mingw32-windres \
      > "$work/openssl.configure.log" 2>&1) ||
    die "configuring openssl failed, see $work/openssl.configure.log"
  make -C "$work/openssl" -j "$jobs" build_libs OPENSSLDIR="$ssldir" \
    ENGINESDIR="$ssldir/engines-3" MODULESDIR="$ssldir/ossl-modules" \
    > "$work/openssl.build.log" 2>&1 || die "building openssl failed, see $work/openssl.build.log"
  make -C "$work/openssl" install_dev > /dev/null 2>&1 || die "installing openssl failed"
}

build_nghttp2() {
  fetch nghttp2 "$1"
  # Without HAVE_CLOCK_GETTIME the library times with GetTickCount64: mingw's clock_gettime
  # check passes, but the symbol it then needs (time_now_sec) fails to link.
  cmake_build nghttp2 -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=OFF
}

build_libjpeg_turbo() {
  fetch libjpeg-turbo "$1"
  # Its own GNUInstallDirs takes a relative library folder as relative to the working folder.
  cmake_build libjpeg-turbo -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_JPEG8=OFF -DREQUIRE_SIMD=ON -DCMAKE_INSTALL_LIBDIR="$stage/lib"
}

build_libde265() {
  fetch libde265 "$1"
  cmake_build libde265 -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF
}

build_libheif() {
  fetch libheif "$1"
  # Decoder of HEVC images only. The plugin loader stops on its own -Werror under mingw, and
  # nothing is loaded at run time anyway.
  cmake_build libheif -DENABLE_PLUGIN_LOADING=OFF -DWITH_LIBDE265=ON -DWITH_X265=OFF \
    -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER=OFF -DWITH_DAV1D=OFF -DWITH_RAV1E=OFF \
    -DWITH_SvtEnc=OFF -DWITH_JPEG_DECODER=OFF -DWITH_JPEG_ENCODER=OFF \
    -DWITH_OpenJPEG_DECODER=OFF -DWITH_OpenJPEG_ENCODER=OFF -DWITH_EXAMPLES=OFF \
    -DWITH_GDK_PIXBUF=OFF -DWITH_FUZZERS=OFF -DWITH_UNCOMPRESSED_CODEC=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON \
    -DLIBDE265_INCLUDE_DIR="$stage/include" -DLIBDE265_LIBRARY="$stage/lib/libde265.a"
}

build_qrencode() {
  fetch qrencode "$1"
  cmake_build qrencode -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON
}

build_googletest() {
  fetch googletest "$1"
  cmake_build googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

for entry in "${packages[@]}"; do
  read -r pkg version <<< "$entry"
  build "$pkg" "$version"
done

# The result: a copy of the stage with what consumers need added, renamed into place whole.
out=$prefix.partial
rm -rf "$out"
cp -a "$stage" "$out"
rm -f "$out"/.built-*

# Static consumers: libheif needs libde265 and the C++ run-time after it, and the libraries'
# headers must not ask for DLL imports.
sed -i -e 's/^Libs:.*/& -lde265 -lstdc++/' -e 's/^Cflags:.*/& -DLIBHEIF_STATIC_BUILD -DLIBDE265_STATIC_BUILD/' \
  "$out/lib/pkgconfig/libheif.pc"
sed -i 's/^Cflags:.*/& -DNGHTTP2_STATICLIB/' "$out/lib/pkgconfig/libnghttp2.pc"

# The header-only libraries, as Debian installs them, seen from the Windows prefix.
for dir in boost toml++ nlohmann fmt; do
  [[ -d /usr/include/$dir ]] || die "/usr/include/$dir is missing: install packages-windows.txt"
  ln -sfn "/usr/include/$dir" "$out/include/$dir"
done
cat > "$out/lib/pkgconfig/tomlplusplus.pc" << EOF
Name: tomlplusplus
Description: TOML config file parser and serializer for C++ (header-only)
Version: $(pkg-config --modversion tomlplusplus)
Cflags: -I$prefix/include -DTOML_HEADER_ONLY=1
EOF
mkdir -p "$out/lib/cmake/fmt" "$out/lib/cmake/nlohmann_json"
cat > "$out/lib/cmake/fmt/fmt-config.cmake" << EOF
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$prefix/include"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
EOF
cat > "$out/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" << EOF
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$prefix/include")
endif()
EOF
header_version() { dpkg-query -W -f='${Version}' "$1" | sed 's/^[0-9]*://; s/[-+~].*//'; }
for pair in "fmt libfmt-dev" "nlohmann_json nlohmann-json3-dev"; do
  read -r name deb <<< "$pair"
  cat > "$out/lib/cmake/$name/$(
    [[ $name == fmt ]] && echo fmt-config-version.cmake || echo nlohmann_jsonConfigVersion.cmake
  )" << EOF
set(PACKAGE_VERSION "$(header_version "$deb")")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
done

# The paths inside pkg-config and CMake files name the staging folder: point them at the
# final one before it takes its place.
grep -rlF "$stage" "$out/lib/pkgconfig" "$out/lib/cmake" | xargs -r sed -i "s|$stage|$prefix|g"
for entry in "${packages[@]}"; do echo "$entry"; done > "$out/versions.txt"
echo "$compiler" >> "$out/versions.txt"
touch "$out/.complete"
rm -rf "$prefix"
mv "$out" "$prefix"
ln -sfn "$key" "$root/current"
rm -rf "$work"
say "built in $(($(date +%s) - started)) s: $prefix"
echo "$prefix"
