#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the demo and the benchmarks need.
# Idempotent: when every package is already installed it changes nothing; otherwise it runs
# apt-get update first and then installs what is missing. Needs root (or sudo).
set -euo pipefail

PACKAGES=(
  # build (gettext: msgfmt compiles the message catalogs, xgettext and msgmerge update them)
  cmake ninja-build g++ pkg-config ccache gettext
  libpoco-dev zlib1g-dev libzstd-dev libboost-dev libboost-filesystem-dev libssl-dev libgtest-dev ca-certificates
  # GUI (JUCE and what it needs on X11; FreeType and fontconfig find and read the CJK faces)
  juce-modules-source libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
  libxcomposite-dev libfreetype-dev libfontconfig1-dev fonts-dejavu-core fonts-noto-cjk
  # tests, demo and benchmarks (locales: the sources localedef makes the tests' own locales from;
  # zstd: tools/publish.py makes the patches of delta updates with it)
  xvfb xauth xdotool tmux x11-utils imagemagick openssl python3 curl nginx-light zip unzip iproute2 tinyproxy
  locales zstd
  clang libclang-rt-14-dev time
  # the Debian package (dpkg-shlibdeps, lintian's checks), its manual page check, the benchmarks'
  # system-call count
  dpkg-dev lintian groff-base strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
