#!/usr/bin/env bash
# Installs every Debian package and npm package the build and the tests need.
# Safe to run again: packages already present are skipped, `apt-get update` runs
# at most once per run, and only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  nlohmann-json3-dev libfmt-dev googletest libgtest-dev libgmock-dev
  libsecret-1-dev libssl-dev libcurl4-openssl-dev libboost1.81-dev
  libre2-dev zlib1g-dev libzip-dev libxml2-dev libbenchmark-dev
  # the window's web view
  chromium
  # used by the running program: opening files and folders with the desktop's programs
  xdg-utils
  # used by the running program: monitors and the clipboard (X11, or Wayland's tools)
  x11-xserver-utils xclip wl-clipboard
  # test peers
  python3 dbus dbus-bin gnome-keyring libsecret-tools python3-dbusmock python3-websockets openssl
  python3-aiohttp python3-cryptography tinyproxy-bin xvfb
  # peers the benchmarks in bench/ measure against (never run by the tests)
  ripgrep docx2txt xlsx2csv
)
# The machine's Node.js may come from outside Debian with its own npm (and then
# conflicts with Debian's npm package); install Debian's only when none is there.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the JavaScript tests, pinned by package-lock.json.
if [ -f package.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
