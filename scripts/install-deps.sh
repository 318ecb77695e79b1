#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quiet; safe to run on every build.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  # the complexity check
  pmccabe
  # libraries
  libsodium-dev nlohmann-json3-dev libcurl4-openssl-dev ca-certificates openssl libcpp-httplib-dev
  libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # WebRTC and media
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-nice gstreamer1.0-libav gstreamer1.0-tools
  libx264-dev libyuv-dev libnice-dev
  # X11 capture and input
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxfixes-dev libxdamage-dev
  xvfb x11-xserver-utils x11-utils x11-xkb-utils xdotool xclip libgdk-pixbuf-2.0-dev
  # Wayland backends: client libraries, the keymap library, protocol descriptions (the wlroots
  # ones come with the Rust protocol crate's sources), and a headless sway desktop for tests
  libwayland-dev wayland-protocols libxkbcommon-dev librust-wayland-protocols-dev
  sway swaybg swayidle foot wev wtype wl-clipboard grim pipewire pipewire-bin wireplumber
  xdg-desktop-portal xdg-desktop-portal-wlr gstreamer1.0-pipewire dbus dbus-bin
  # a headless GNOME desktop (mutter and its portal) for the portal backend's tests
  mutter xdg-desktop-portal-gnome libpipewire-0.3-dev
  # a headless KDE desktop for the portal backend's tests: KWin, its portal, what the portal's
  # dialogs are made of (Qt's Wayland platform, QML modules, Plasma's system dialog), and the
  # description of KWin's fake input, through which the tests answer those dialogs
  kwin-wayland xdg-desktop-portal-kde qtwayland5 plasma-workspace qml-module-org-kde-kirigami2
  qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-qtquick-window2
  qml-module-qtgraphicaleffects qml-module-org-kde-pipewire plasma-wayland-protocols
  # the window shell, the desktop opener, and the shell's WebDriver for tests
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xdg-utils
  # the session bar on the overlay layer of wlroots compositors and KDE
  libgtk-layer-shell-dev
  # the GL probe that picks how the web views draw (EGL through epoxy; Mesa as the driver)
  libepoxy-dev libegl-mesa0
  # a private session bus for the file manager test; a window manager for the window test
  dbus-daemon openbox
  # reference encoder of the session benchmark
  ffmpeg
  # test tools: a second implementation of byte formats, the browser viewer
  python3 python3-nacl chromium nodejs npm
  # update archives signed in the tests
  minisign
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node may come from elsewhere on the machine; only ask Debian for it when it is absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
