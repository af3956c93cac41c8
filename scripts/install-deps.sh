#!/usr/bin/env bash
# Installs the Debian packages that Kestrova builds and tests with. This is the one list of them.
# Idempotent: apt-get runs only when something is missing, and `apt-get update` at most once.
# Usage: scripts/install-deps.sh [--fuzz]
#   --fuzz  also the compiler of the fuzzing build (scripts/fuzz.sh calls it so when clang is missing)
set -euo pipefail

fuzz=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) fuzz=1 ;;
    *)
      echo "usage: $0 [--fuzz]" >&2
      exit 2
      ;;
  esac
done

packages=(
  # toolchain and tests
  build-essential cmake ninja-build pkg-config git ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm python3
  # libraries
  libssl-dev liblzma-dev libzstd-dev libbz2-dev zlib1g-dev libbrotli-dev brotli
  libcurl4-openssl-dev libboost-dev libargon2-dev libarchive-dev libicu-dev libpng-dev libwebp-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the web engine's sandbox for pages
  bubblewrap xdg-dbus-proxy
  # the history store's tests and benchmark drive the sqlite3 tool
  sqlite3
  # display-dependent tests
  xvfb xauth xdotool webkit2gtk-driver x11-utils
  # the clipboard tests and benchmark use xclip as the other program on the X clipboard, and a
  # silent clipboard manager of their own (Xlib)
  xclip libx11-dev
  # the GUI tests read the screen back with `import -window root`; bench/chrome.sh follows window
  # names with xprop (x11-utils)
  imagemagick
  # the picture tests make one-colour WebPs with Debian's own tools (cwebp, img2webp, gif2webp)
  webp
  # the archive tests make and check their peer archives with 7zz and zip; bench/archive.sh times them
  7zip zip
  # zips written by many other programs (Info-ZIP, 7-Zip, WinRAR, WinZip, macOS, Windows, zip64),
  # read by the archive tests from the package's testdata folder
  golang-1.19-src
  # the huddle room checks open sealed frames as a member on the wire does
  python3-cryptography
  # bench/huddle_transfer.sh times a plain WebSocket pair beside the huddle transfer
  python3-websockets
  # the LAN probe tests run in a network namespace of their own (scripts/netns-run.sh)
  iproute2
  # bench/huddle_create.sh times the room password derivation against the argon2 tool
  argon2
  # bench/chrome.sh, bench/tab_open.sh and bench/memory.sh measure GNOME Web (the same engine)
  # beside the program; bench/memory.sh gives it a session bus of its own
  epiphany-browser dbus-daemon
  # Chinese text in pages
  fonts-wqy-microhei
  # bench/windows_drawn.sh presses the keys that open windows through XTest
  libxtst-dev
)
if [ "$fuzz" -eq 1 ]; then
  # libFuzzer and the sanitizers' runtimes for clang come in the second package
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node and npm may come from elsewhere than Debian (a newer Node on the image); accept what is there.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi
if command -v python3 >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = python3 ] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
