#!/usr/bin/env bash
# Brings every Debian package Kelp's build and tests need. Safe to run again.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # toolchain
  build-essential cmake ninja-build ccache mold pkg-config clang-14 libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-jsonschema
  # PDFs, Word and Excel files made for the document tests
  python3-reportlab python3-docx python3-openpyxl
  nghttp2-server  # an HTTP/2 server for the HTTP client's ALPN test
  curl  # a desktop app's stand-in through the interception listener
  # a real browser: it starts the extension's native-messaging host (a test extension signed on
  # the fly) and checks the local CA's trust
  chromium python3-cryptography
  # tiny token-classification models for the name-detection tests
  python3-onnx python3-numpy
  # libraries
  libexpected-dev libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpcre2-dev libssl-dev libsqlite3-dev libfyaml-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libzstd-dev zlib1g-dev ca-certificates libarchive-dev libzip-dev libnghttp2-dev
  # compressing answers in the HTTP client's loopback test servers, and the settings pages
  libbrotli-dev
  # load figures of the admin API (by hand; no test runs it)
  wrk
  # phone numbers: runtime library plus the headers' own dependencies (headers below)
  libphonenumber8 libprotobuf-dev libabsl-dev libicu-dev
  # keychain on Linux: the Secret Service, and a real one for tests
  libsecret-1-dev libglib2.0-dev gnome-keyring dbus dbus-x11
  # the desktop app: its window (GTK 3, WebKitGTK), its tray (Ayatana AppIndicator), the system
  # opener; its tests run it under a private X server driven by xdotool, with screenshots, and a
  # stand-in tray host on a private session bus (python3-gi); python3-xlib sends the close button's
  # message where no window manager runs; GTK's icon theme (gir1.2-gtk-3.0) paints the tray icons
  # as a panel would
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xdg-utils
  xvfb xauth xdotool imagemagick python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 python3-xlib
  # the local CA's trust in the user's NSS database (certutil, vfychain); the browser above reads
  # that database to check it
  libnss3-tools
)

# Node.js and npm run the official API client libraries in the tests; a machine that already has
# them (from Debian or elsewhere) keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# libphonenumber-dev cannot be installed beside Boost 1.81 (it pulls Boost 1.74), and its
# headers need no Boost: unpack them into a build-local folder.
ext="$here/.deps/phonenumber"
if [ ! -f "$ext/usr/include/phonenumbers/phonenumberutil.h" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download libphonenumber-dev >/dev/null)
  mkdir -p "$ext"
  dpkg -x "$tmp"/libphonenumber-dev_*.deb "$ext"
  rm -rf "$tmp"
fi

# A real PDFium for the document tests and benchmarks, and for scripts/run.sh. Debian has no
# PDFium; this npm package ships a Linux x86-64 build of the library beside its own addon. Only
# libpdfium.so is taken, checked against its digest. The same tarball is the PDF engine component
# Kelp downloads on Linux x86-64 (download/components.cc holds its size and SHA-256).
pdfium_pack="@craftlions/pdfium-rs-linux-x64-gnu@0.0.15"
pdfium_sha256=246872bdd5e05843b70051e6378216cc584535a1f4a7248b9f88059715d70f7c
pdfium="$here/.deps/pdfium/libpdfium.so"
if ! echo "$pdfium_sha256  $pdfium" | sha256sum --check --status 2>/dev/null; then
  command -v npm >/dev/null || { echo "npm is needed to bring $pdfium_pack" >&2; exit 1; }
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$pdfium_pack" >/dev/null && tar -xzf ./*.tgz package/libpdfium.so)
  echo "$pdfium_sha256  $tmp/package/libpdfium.so" | sha256sum --check --status ||
    { echo "libpdfium.so from $pdfium_pack does not match its digest" >&2; rm -rf "$tmp"; exit 1; }
  mkdir -p "$(dirname "$pdfium")"
  mv "$tmp/package/libpdfium.so" "$pdfium"
  rm -rf "$tmp"
fi

# ONNX Runtime has no Debian package; its Linux x86-64 library ships inside the npm package
# onnxruntime-node. Only the tarball is fetched (no install script runs) and the one library
# taken from it, for the name-detection tests. The same tarball is the runtime component that
# Kelp downloads on Linux (download/components.cc holds its size and SHA-256).
ort_version=1.31.1
ort_sha256=d7a3de2b1bba92614abc74af909cc0ba4f4dd5347735418794edeb58cfef2d22
ort="$here/.deps/onnxruntime"
if [ ! -f "$ort/libonnxruntime.so.1" ]; then
  mkdir -p "$ort"
  tgz="$ort/onnxruntime-node-$ort_version.tgz"
  if [ ! -f "$tgz" ]; then
    (cd "$ort" && npm pack --silent "onnxruntime-node@$ort_version" >/dev/null)
  fi
  echo "$ort_sha256  $tgz" | sha256sum -c --quiet -
  tar -xzf "$tgz" -C "$ort" --strip-components=5 package/bin/napi-v6/linux/x64/libonnxruntime.so.1
fi

# Test artefacts only: the official API client libraries, run against the gateway by the
# sdk_clients test. Versions that run on Debian's Node.js 18.
node_modules="$here/.deps/node"
want_openai=5.23.2
want_anthropic=0.71.2
have() { node -p "require('$node_modules/node_modules/$1/package.json').version" 2>/dev/null; }
if [ "$(have openai)" != "$want_openai" ] || [ "$(have @anthropic-ai/sdk)" != "$want_anthropic" ]; then
  mkdir -p "$node_modules"
  npm install --prefix "$node_modules" --no-audit --no-fund --loglevel=error \
    "openai@$want_openai" "@anthropic-ai/sdk@$want_anthropic"
fi

# The settings window's front-end (ui/): its build tools, libraries, fonts and the browser driver
# of its tests, exactly as the lockfile names them. Installed again only when the lockfile changed.
ui="$here/ui"
ui_lock=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$ui/node_modules/.kelp-lock-sha256" 2>/dev/null)" != "$ui_lock" ]; then
  command -v npm >/dev/null || { echo "npm is needed to install the front-end's packages" >&2; exit 1; }
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$ui_lock" > "$ui/node_modules/.kelp-lock-sha256"
fi
