#!/usr/bin/env bash
# Installs the Debian packages (and, for the tests, the npm packages) the project
# needs:
#   install-deps.sh run    what building and running the program needs; no test
#                          peers and nothing from the npm registry
#   install-deps.sh test   all of that, plus what the tests need (the default)
# Safe to run again: packages already present are skipped, `apt-get update` runs
# at most once per run, and only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-test}"
case "$mode" in
  run | test) ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

# Building and running the program.
run_packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # the linker CMakeLists.txt picks when present: the big test executables link much faster
  mold
  # libraries (googletest too: the build's configuration looks for it)
  nlohmann-json3-dev libfmt-dev googletest libgtest-dev libgmock-dev
  libsecret-1-dev libssl-dev libcurl4-openssl-dev libboost1.81-dev
  libre2-dev zlib1g-dev libzip-dev libxml2-dev
  # Unicode case folding of the shared folder's node name in patch paths
  libicu-dev
  # the window's web view
  chromium
  # used by the running program: opening files and folders with the desktop's programs
  xdg-utils
  # used by the running program: its questions and its folder, open and save dialogs
  zenity
  # used by the running program: the certificates the person trusts, handed over to the
  # browsers of a root program (certutil)
  libnss3-tools
  # used by the running program: monitors and the clipboard (X11, or Wayland's tools)
  x11-xserver-utils xclip wl-clipboard
  # desktop control on X11 (rizodiv/screen/x11): displays and their changes, pointer, front window, shared-memory capture
  libxcb1-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-shm0-dev
  # desktop control on X11: pointer and key input injected through XTEST
  libxcb-xtest0-dev
  # every connection to the X display: the person's cookie from their authority file, for a connection made within a time limit
  libxau-dev
  # desktop control on X11: the person's own keys (XInput 2) and the indicator window (shape input region, cairo and pango)
  libxcb-xinput-dev libxcb-shape0-dev libcairo2-dev libpango1.0-dev fonts-dejavu-core
  # the indicator's pause and stop symbols, which DejaVu lacks (found through fontconfig)
  fonts-symbola
  # desktop control: screenshots encoded as JPEG and PNG
  libturbojpeg0-dev libspng-dev
  # the vault's app PIN, kept as an Argon2id hash (rizodiv/vault)
  libargon2-dev
  # the sync of the local runtime's database (rizodiv/localrt): the PostgreSQL client library
  libpq-dev
)

# The tests, on top of the above.
test_packages=(
  # the benchmarks' library
  libbenchmark-dev
  # test peers
  python3 dbus dbus-bin gnome-keyring libsecret-tools python3-dbusmock python3-websockets openssl
  python3-aiohttp python3-cryptography tinyproxy-bin xvfb
  # the screen-stream tests' viewer decodes every JPEG frame
  python3-pil
  # the fake UPower, NetworkManager and logind of the power-state tests (testing/power_peer.py)
  python3-dbus python3-gi
  # the desktop-control tests' window manager and outside checks
  openbox x11-utils
  # the keyring's own password prompt (gcr-prompter), answered on Xvfb by the locked-keyring page test
  gcr
  # desktop-control tests: the person typing and clicking from another client, xwd captures to compare
  xdotool x11-apps
  # CLI bridge tests: the visible terminal a Claude session starts in, on Xvfb
  xterm
  # the PDF reader's fuzz targets, built and run by scripts/test.sh (libFuzzer and its sanitizers)
  clang-19 libclang-rt-19-dev
  # the peer of bench/egress_lane_bench (sshd with ssh -D: OpenSSH's dynamic forwarding)
  openssh-server
  # the private-key tests make real keys (ssh-keygen; openssl above)
  openssh-client
  # the peers of bench/pdf_text_bench (pdftotext, mutool draw -F txt)
  poppler-utils mupdf-tools
  # peers the benchmarks in bench/ measure against (never run by the tests)
  ripgrep docx2txt xlsx2csv
  # the peer of bench/screen_capture_bench (xwd -root | xwdtopnm | cjpeg)
  netpbm libjpeg-turbo-progs
  # the vault PIN tests' independent Argon2id (the argon2 command)
  argon2
  # the sync tests' real database server (initdb, pg_ctl) and the bench's pg_dump/psql peer
  postgresql-15 postgresql-client-15
)

packages=("${run_packages[@]}")
if [ "$mode" = test ]; then
  packages+=("${test_packages[@]}")
  # The machine's Node.js may come from outside Debian with its own npm (and then
  # conflicts with Debian's npm package); install Debian's only when none is there.
  if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi
fi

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

# npm packages of the JavaScript tests, pinned by package-lock.json; installed again
# only when the lock file changed since the last install.
if [ "$mode" = test ] && [ -f package.json ]; then
  stamp=node_modules/.installed-from-package-lock.json
  if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
