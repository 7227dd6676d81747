#!/usr/bin/env bash
# Installs every Debian package Tallowick needs to build, run and test.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # core libraries
  nlohmann-json3-dev libplist-dev libicu-dev libssl-dev libasio-dev
  libsystemd-dev libgcrypt20-dev libcurl4-openssl-dev libcli11-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 openssl util-linux
  procps iproute2 dbus xvfb xauth
  # systemd-sysusers, which makes the HTTPS helper's user at installation, and
  # systemd-analyze, which the packaging tests check the installed units with
  systemd
  # user interface (the private headers: the loader of the views compiled ahead
  # of time includes them)
  qt6-base-dev qt6-declarative-dev qt6-declarative-private-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-templates qml6-module-qtquick-dialogs qt6-svg-dev libqt6svg6
  qt6-image-formats-plugins fonts-material-design-icons-iconfont fonts-dejavu-core libgl-dev libpng-dev libfontconfig-dev
  qt6-pdf-dev qt6-multimedia-dev qt6-webengine-dev qml6-module-qtquick-pdf
  qml6-module-qtmultimedia qml6-module-qtwebengine qml6-module-qttest qml6-module-qtquick-shapes
  gstreamer1.0-plugins-good gstreamer1.0-libav
  # dialogs on a Wayland session without an X display (Qt's native platform),
  # and the headless compositor the tests show them on
  qt6-wayland weston
  # desktop services of the agent, the dialogs' view of the keyboard (the X
  # server's idle time, a Wayland compositor's idle notices), and the
  # daemon's power monitor
  libglib2.0-dev libxcb-ewmh-dev libxcb-randr0-dev libxcb-xinerama0-dev libxcb-sync-dev libwayland-dev
  wayland-protocols libudev-dev
  # KDE's compositor, nested in Xvfb with Xwayland, for scripts/desktop-check.sh
  # (143 packages beside the rest, about 190 MB installed), and XTest for its
  # typist
  kwin-wayland xwayland libxtst-dev
  # windows, buses and desktop stand-ins for the end-to-end tests
  openbox xdotool wmctrl xclip x11-utils x11-xserver-utils imagemagick python3-dbus dunst libnotify-bin ffmpeg
  # the accessibility bus (launcher and registry) and the screen reader's side
  # of it, with which the tests read the programs' trees
  at-spi2-core libatspi2.0-dev
  # the screen reader the accessibility tests listen to (Orca), and the speech
  # server whose generic module writes what it says to a file instead of
  # speaking (ALSA's null device stands in for a sound card)
  orca speech-dispatcher speech-dispatcher-audio-plugins python3-speechd
  # the documentation's check: its examples against the configuration's JSON
  # Schema, with Debian's validator
  python3-jsonschema
  # measuring: start-up and round-trip comparisons in bench/
  jq zenity hyperfine strace
  # linking the sanitized CI build
  lld
  # the Debian packages (scripts/package.sh) and their check on a throwaway
  # Debian 12 root that boots systemd (scripts/package-check.sh), whose
  # second build of the same commit, to compare the bytes, goes through a
  # compiler cache
  debhelper dpkg-dev devscripts fakeroot lintian debootstrap systemd-container ccache
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi
