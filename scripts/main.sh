#!/usr/bin/env bash
# Installs what is missing, builds Tallowick in release mode and shows what it
# does: every example document in examples/ is validated, a PNG snapshot of an
# example dialog is written into the build folder, and then a real dialog goes
# the whole way: a development-mode daemon, an agent on a display (Xvfb when
# there is none), `tallowick show`, a key press answering the dialog, and its
# result as JSON with the exit code. Everything it starts is stopped again.
#
# TALLOWICK_MAIN_BUILD names a build folder that is already configured (the
# test command's, for instance): the programs are then brought up to date
# there and taken from it, instead of configuring and building a release
# build in build/release.
set -euo pipefail
build=
if [[ -n ${TALLOWICK_MAIN_BUILD:-} ]]; then
  if [[ ! -f $TALLOWICK_MAIN_BUILD/CMakeCache.txt ]]; then
    echo "main: TALLOWICK_MAIN_BUILD=$TALLOWICK_MAIN_BUILD is no configured build folder" >&2
    exit 1
  fi
  build=$(realpath -- "$TALLOWICK_MAIN_BUILD")
fi
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

if [[ -z $build ]]; then
  build=$root/build/release
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTALLOWICK_TESTS=OFF -DTALLOWICK_BENCH=OFF "${launcher[@]}"
fi
cmake --build "$build"

cli=$build/tallowick_cli/tallowick-cli
daemon=$build/tallowickd/tallowickd
agent=$build/TallowickAgent/TallowickAgent
"$cli" --version

# --- The examples validate clean -------------------------------------------
shopt -s nullglob
examples=(examples/*.json examples/*.plist examples/*.mobileconfig)
if ((${#examples[@]} == 0)); then
  echo "main: no example documents in examples/" >&2
  exit 1
fi
status=0
for example in "${examples[@]}"; do
  echo "== $example"
  "$cli" validate "$example" || status=$?
done
if ((status != 0)); then
  echo "main: an example does not validate" >&2
  exit "$status"
fi

# Everything started from here on is stopped again, on success and failure.
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Whatever the programs keep for the user (caches, settings, the development
# data root) goes below the temporary folder, not into the real home.
mkdir -m 0700 "$work/home" "$work/tmp"
export HOME=$work/home TMPDIR=$work/tmp
export XDG_CACHE_HOME=$HOME/.cache XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
export XDG_STATE_HOME=$HOME/.local/state

# --- A snapshot of an example dialog -------------------------------------
dialog=examples/welcome.json
snapshot=$build/welcome-dialog.png
rm -f "$snapshot"
XDG_RUNTIME_DIR=$work "$cli" preview "$dialog" --snapshot "$snapshot" >/dev/null
if [[ ! -s $snapshot ]]; then
  echo "main: no snapshot was written" >&2
  exit 1
fi
echo "Snapshot of $dialog: $snapshot"

# --- A real dialog through the daemon and the agent ------------------------
# What it waits for comes at once on an idle machine; it gives up after a
# minute (the dialog's answer after two), which the sanitized programs of
# the test command's build may need on a busy one.
# A display: the user's, or a virtual one with a window manager.
if [[ -z ${DISPLAY:-} ]]; then
  # -noreset: a client leaving first must not reset the server under the others.
  Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  for _ in $(seq 600); do
    [[ -s $work/display ]] && break
    sleep 0.1
  done
  [[ -s $work/display ]] || { echo "main: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
fi

# A private session bus for the agent's desktop services.
dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>"$work/bus.log" &
pids+=($!)
for _ in $(seq 600); do
  [[ -s $work/bus ]] && break
  sleep 0.1
done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")

mkdir -m 0700 "$work/runtime"
export TALLOWICK_DEV=1 XDG_RUNTIME_DIR=$work/runtime NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb
export TALLOWICK_MAIN_CLI=$cli TALLOWICK_MAIN_DAEMON=$daemon TALLOWICK_MAIN_AGENT=$agent
export TALLOWICK_MAIN_DIALOG=$(realpath "$dialog") TALLOWICK_MAIN_WORK=$work

# Runs the daemon, the agent and `tallowick show`; prints the result and
# returns the exit code of show. Stops what it started.
demo() {
  set -euo pipefail
  started=()
  stop_started() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  }
  trap stop_started EXIT
  # The log is there before the daemon, which appends to it: what looks
  # into it never finds it missing.
  : >"$TALLOWICK_MAIN_WORK/daemon.log"
  "$TALLOWICK_MAIN_DAEMON" --foreground 2>>"$TALLOWICK_MAIN_WORK/daemon.log" &
  started+=($!)
  for _ in $(seq 600); do
    grep -q 'Listening on ' "$TALLOWICK_MAIN_WORK/daemon.log" && break
    sleep 0.1
  done
  grep -q 'Listening on ' "$TALLOWICK_MAIN_WORK/daemon.log" ||
    { echo "main: the daemon did not start" >&2; cat "$TALLOWICK_MAIN_WORK/daemon.log" >&2; return 1; }
  "$TALLOWICK_MAIN_AGENT" 2>"$TALLOWICK_MAIN_WORK/agent.log" &
  started+=($!)
  # The example is critical, so it is shown at once instead of after the
  # grace period of a session that has just begun. It is answered like a
  # user would: Return presses the button that has the keyboard, its default
  # one. A dialog takes the keyboard only once the keyboard has been left
  # alone for a moment after it appeared (a key pressed before would answer
  # it by accident), so, like a person, this waits until the dialog is the
  # active window without touching the keyboard meanwhile (every key,
  # wherever it goes, starts that moment again), and then presses Return.
  # The key goes wherever the keyboard is, like a person's: sent to the
  # window by name, its release would go to a window that the press has
  # closed. Should the dialog still be there a while after the press, it is
  # pressed again, once more only when the dialog has the keyboard.
  (
    title='^Welcome to your new computer$'
    xdotool search --sync --onlyvisible --name "$title" >/dev/null || exit 1
    while windows=$(xdotool search --onlyvisible --name "$title" 2>/dev/null); do
      # Where no window manager names the active window, the window with
      # the keyboard's focus is the one.
      active=$(xdotool getactivewindow 2>/dev/null || xdotool getwindowfocus 2>/dev/null || true)
      if [[ -n $active ]] && grep -qx "$active" <<<"$windows"; then
        xdotool key Return
        # The next press, if one is needed, comes two seconds later at the
        # earliest: longer than the dialog's moment of quiet, so that
        # presses never keep it from taking keys.
        for _ in $(seq 20); do
          xdotool search --onlyvisible --name "$title" >/dev/null 2>&1 || break
          sleep 0.1
        done
      else
        sleep 0.1
      fi
    done
  ) >"$TALLOWICK_MAIN_WORK/xdotool.log" 2>&1 &
  started+=($!)
  local code=0
  timeout 120 "$TALLOWICK_MAIN_CLI" show --config "$TALLOWICK_MAIN_DIALOG" \
    >"$TALLOWICK_MAIN_WORK/result.json" 2>"$TALLOWICK_MAIN_WORK/show.err" || code=$?
  echo "Result of tallowick show --config ${TALLOWICK_MAIN_DIALOG#"$PWD/"}:"
  cat "$TALLOWICK_MAIN_WORK/result.json"
  cat "$TALLOWICK_MAIN_WORK/show.err" >&2
  echo "Exit code: $code"
  if ((code != 0)); then
    echo "--- daemon log" >&2; tail -n 20 "$TALLOWICK_MAIN_WORK/daemon.log" >&2
    echo "--- agent log" >&2; tail -n 20 "$TALLOWICK_MAIN_WORK/agent.log" >&2
  fi
  return "$code"
}
export -f demo

# The development data root lies in the home directory that the user
# database gives this user, whatever $HOME says. As root the demo runs in a
# private mount namespace whose copy of the user database gives this user
# $work/home, so the daemon leaves nothing outside the temporary folder.
#
# The daemon shows dialogs to the console user: the active session of seat0.
# Where logind has no seat (a container, a server), the namespace also gets
# a private seat0 record naming this user.
uid=$(id -u)
has_seat=0
if [[ -e /run/systemd/seats/seat0 ]] && grep -q '^ACTIVE_UID=' /run/systemd/seats/seat0; then
  has_seat=1
fi
if ((EUID == 0)) && unshare --mount --propagation private true 2>/dev/null; then
  awk -F: -v OFS=: -v uid="$uid" -v home="$HOME" '$3 == uid { $6 = home } { print }' /etc/passwd >"$work/passwd"
  chmod 0644 "$work/passwd"
  export TALLOWICK_MAIN_PASSWD=$work/passwd TALLOWICK_MAIN_SEAT=
  if ((!has_seat)); then
    seat=$work/systemd
    mkdir -p "$seat/seats" "$seat/sessions" "$seat/users"
    printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\nACTIVE=main1\nACTIVE_UID=%s\nSESSIONS=main1\nUIDS=%s\n' \
      "$uid" "$uid" >"$seat/seats/seat0"
    printf 'UID=%s\nUSER=%s\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=x11\nCLASS=user\nSEAT=seat0\nVTNR=7\n' \
      "$uid" "$(id -un)" >"$seat/sessions/main1"
    printf 'NAME=%s\nSTATE=active\nDISPLAY=main1\nSESSIONS=main1\nONLINE_SESSIONS=main1\nACTIVE_SESSIONS=main1\nSEATS=seat0\nONLINE_SEATS=seat0\nACTIVE_SEATS=seat0\n' \
      "$(id -un)" >"$seat/users/$uid"
    TALLOWICK_MAIN_SEAT=$seat
  fi
  unshare --mount --propagation private bash -c '
    set -euo pipefail
    mount --bind "$TALLOWICK_MAIN_PASSWD" /etc/passwd
    if [[ -n $TALLOWICK_MAIN_SEAT ]]; then
      if [[ ! -d /run/systemd ]]; then mount -t tmpfs -o mode=0755 tmpfs /run; mkdir /run/systemd; fi
      mount -t tmpfs -o mode=0755 tmpfs /run/systemd
      cp -a "$TALLOWICK_MAIN_SEAT"/. /run/systemd/
    fi
    demo'
elif ((has_seat)); then
  # Without a namespace the data root is the user's own: one made here is
  # removed again, one that was there is left as it was.
  home="$(getent passwd "$uid" | cut -d: -f6)"
  made=()
  for dir in "$home/.local/state/tallowick-dev" "$home/.cache/tallowick-dev" "$home/.config/tallowick-dev" \
             "$home/.local/state" "$home/.local" "$home/.cache" "$home/.config"; do
    [[ -e $dir ]] || made+=("$dir")
  done
  status=0
  demo || status=$?
  for dir in "${made[@]}"; do
    case $dir in
      */tallowick-dev) rm -rf "$dir" ;;
      *) rmdir "$dir" 2>/dev/null || true ;;
    esac
  done
  exit "$status"
else
  echo "main: no console session on seat0 and not root; the live dialog is skipped" >&2
fi
