#!/usr/bin/env bash
# Cross-builds libsndfile and libsamplerate for 64-bit Windows from Debian's own source packages
# into build-windows/deps (static libraries, headers, pkg-config files), for the Windows build.
# Usage: scripts/windows-deps.sh            (Debian 12, as root; needs the packages that
#                                            scripts/windows-setup.sh installs)
# A second run finds the libraries in place and builds nothing. libsndfile is built without its
# external codec libraries, so on Windows it reads WAV, AIFF, AU and the other built-in formats
# but not FLAC, Ogg or MP3. Progress goes to standard error, one line per step; the details go to
# build-windows/deps-src/build.log, which a failure names.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

prefix=$root/build-windows/deps
work=$root/build-windows/deps-src
toolchain=$root/cmake/mingw-w64-x86_64.cmake

# The cache is valid while this script and the toolchain file are unchanged.
stamp_text=$(cat "$0" "$toolchain" | sha256sum | cut -d' ' -f1)
stamp=$prefix/.built
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ] &&
  [ -f "$prefix/lib/libsndfile.a" ] && [ -f "$prefix/lib/libsamplerate.a" ]; then
  say "libsndfile and libsamplerate already built in ${prefix#"$root"/}"
  exit 0
fi

for tool in x86_64-w64-mingw32-g++-posix cmake dpkg-source apt-get; do
  command -v "$tool" >/dev/null || { say "missing $tool: run scripts/windows-setup.sh"; exit 1; }
done

rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/parts" "$prefix"
open_log "$work/build.log"

# A private source list made from the machine's own Debian entries: each deb822 stanza of type
# "deb" whose archive is Debian's, copied as "deb-src"; one-line "deb" entries likewise. Nothing
# of the machine's apt configuration is changed.
sources=$work/apt/sources.list
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ && /debian-archive-keyring|\/debian/ {
           gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
  done
} >"$work/apt/debian.sources"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^[[:space:]]*deb[[:space:]]' "$f" | grep '/debian' |
    sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' || true
done >"$sources"
[ -s "$work/apt/debian.sources" ] && cp "$work/apt/debian.sources" "$work/apt/parts/"
[ -s "$sources" ] || [ -s "$work/apt/debian.sources" ] ||
  fail "no Debian entry found in the machine's apt sources"

apt_private=(
  -o Dir::Etc::SourceList="$sources"
  -o Dir::Etc::SourceParts="$work/apt/parts"
  -o Dir::State::Lists="$work/apt/lists"
  -o Dir::Cache::pkgcache=""
  -o Dir::Cache::srcpkgcache=""
  -o APT::Sandbox::User=root
)

say "fetching the source package lists"
apt-get "${apt_private[@]}" update >>"$log" 2>&1 || fail "apt-get update of the source lists"

cd "$work"
say "fetching the sources of libsndfile and libsamplerate"
apt-get "${apt_private[@]}" source libsndfile libsamplerate >>"$log" 2>&1 ||
  fail "apt-get source"

build() {  # name, source folder, cmake arguments...
  local name=$1 src=$2
  shift 2
  say "building $name"
  {
    cmake -S "$src" -B "$work/build-$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DENDCUE_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" &&
      cmake --build "$work/build-$name" -j"$(nproc)" &&
      cmake --install "$work/build-$name"
  } >>"$log" 2>&1 || fail "building $name"
}

sndfile_src=$(find "$work" -maxdepth 1 -type d -name 'libsndfile-*' | head -n 1)
samplerate_src=$(find "$work" -maxdepth 1 -type d -name 'libsamplerate-*' | head -n 1)
if [ -z "$sndfile_src" ] || [ -z "$samplerate_src" ]; then
  fail "source folders not found after apt-get source"
fi

build libsndfile "$sndfile_src" -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF \
  -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_REGTEST=OFF -DENABLE_CPACK=OFF \
  -DINSTALL_MANPAGES=OFF -DENABLE_STATIC_RUNTIME=ON
build libsamplerate "$samplerate_src" -DLIBSAMPLERATE_EXAMPLES=OFF

for lib in libsndfile.a libsamplerate.a pkgconfig/sndfile.pc pkgconfig/samplerate.pc; do
  [ -f "$prefix/lib/$lib" ] || fail "lib/$lib was not installed"
done
echo "$stamp_text" >"$stamp"
say "done: ${prefix#"$root"/}"
