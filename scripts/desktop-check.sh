#!/usr/bin/env bash
# Runs the daemon and the agent of a build on KDE's compositor (KWin on
# Wayland, nested in Xvfb, with Xwayland), headless, as a person of that
# desktop would meet them, and checks:
#   typing   - a one-off dialog appears while the person types 8 keys a
#              second into a native Wayland program: it answers nothing,
#              and every key reaches that program (a try in which the
#              person's keys paused for longer than the dialog's key hold
#              allows tested nothing, and is typed again; a window typed
#              into that never gets the keyboard fails the check);
#   full     - a full-screen dialog covers the whole monitor, is kept above
#              and in the full-screen state, and keeps the keyboard after a
#              new window opens and after Alt+Tab; on KWin, Plasma's panel
#              (plasmashell) runs for this check, and the dialog must stay
#              stacked above it and hide it on screen;
#   banner   - (GNOME) a click on a banner's entry in the message list,
#              which shows no buttons, brings the dialog back as a window
#              and answers nothing by itself.
# The person's side (the outer display, KWin or GNOME Shell, the keyboard,
# the program typed into) runs at a real-time priority where root may give
# one, the daemon and the agent at the normal one. Screenshots of each step
# go into the work folder (kept with --keep).
#
#   scripts/desktop-check.sh [--build DIR] [--desktop kwin|gnome] [--tries N] [--keep] [CHECK...]
#
# --desktop gnome runs the same checks on GNOME Shell instead (headless on
# Wayland, with Xwayland on demand, in a gnome-session of its own), once the
# Shell has left the overview it starts on, and installs the packages it
# needs when they are missing. There the person's keys and clicks go through
# the Shell extension in scripts/gnome-check-extension, which types a try at
# the typist's pace and writes down the same times.
#
# Needs root (a private mount namespace stands in for logind's records and
# the session's user), the packages of scripts/install-deps.sh and a build
# of tallowickd, TallowickAgent, tallowick-cli and tallowick-test-typist.
# Exit status 0 when every check passed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/dev"
tries=3
keep=0
desktop=kwin
checks=()
while (($#)); do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --tries) tries=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --desktop) desktop=$2; shift 2 ;;
    --inner) shift; break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) checks+=("$1"); shift ;;
  esac
done

# The session's person: an ordinary user, made up for the namespace only.
user=tallowick-desk
uid=1077
socket_name=wayland-tallowick

say() { printf 'desktop-check: %s\n' "$*" >&2; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# A desktop's own packages are not among scripts/install-deps.sh's: only this
# check needs them, not the main job, and they are large (GNOME Shell's, and
# Plasma's panel's some 220 packages and 540 MB). They are installed when the
# check first needs them.
#   install_desktop WHAT PACKAGE...
install_desktop() {
  say "installing $1"
  shift
  apt-get -o DPkg::Lock::Timeout=600 update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "$@"
}

# --- Outside: a work folder and a private mount namespace -----------------
if [[ "${1:-}" != stage-* ]]; then
  [[ $(id -u) -eq 0 ]] || { say "run as root (it makes a mount namespace)"; exit 2; }
  for program in tallowickd/tallowickd TallowickAgent/TallowickAgent tallowick_cli/tallowick-cli; do
    [[ -x "$build/$program" ]] || { say "no $build/$program: build it first"; exit 2; }
  done
  case "$desktop" in
    kwin)
  [[ -x "$build/tests/tallowick-test-typist" ]] || { say "no $build/tests/tallowick-test-typist: build it first"; exit 2; }
  for tool in kwin_wayland Xvfb xdotool weston-eventdemo dbus-daemon import convert; do
    command -v "$tool" >/dev/null || { say "$tool is missing: run scripts/install-deps.sh"; exit 2; }
  done
      # Plasma's panel, which the full-screen dialog must cover: plasmashell,
      # and the panel and its default widgets from plasma-desktop.
      if ! command -v plasmashell >/dev/null || ! installed plasma-desktop; then
        install_desktop "Plasma's panel" plasma-workspace plasma-desktop
      fi
      ;;
    gnome)
      if ! command -v gnome-shell gjs Xwayland weston-eventdemo dbus-daemon >/dev/null ||
        [[ ! -x /usr/libexec/gnome-session-binary ]]; then
        install_desktop "GNOME Shell" gnome-shell mutter gjs gnome-session xwayland weston dbus
      fi
      ;;
    *) say "unknown desktop $desktop (kwin or gnome)"; exit 2 ;;
  esac
  if ((${#checks[@]} == 0)); then
    checks=(typing full)
    [[ $desktop == gnome ]] && checks+=(banner)
  fi
  work=$(mktemp -d /tmp/tallowick-desktop.XXXXXX)
  chmod 0755 "$work"
  echo "$desktop" >"$work/desktop"
  status=0
  unshare --mount --propagation private "$0" --inner stage-root "$work" "$build" "$tries" "${checks[@]}" || status=$?
  if ((keep)); then say "kept $work"; else rm -rf "$work"; fi
  exit "$status"
fi

stage=$1 work=$2 build=$3 tries=$4
shift 4
checks=("$@")
home="$work/home"
runtime="/run/user/$uid"
desktop=$(cat "$work/desktop")

# --- As root in the namespace: the person, logind's records, the buses -----

# The person's programs (the agent, the extension GNOME Shell reads) run from
# the source and build trees, wherever a clone lies. A folder above them that
# others may not enter (a clone in /root, mode 0700) is covered, in this
# namespace only, by an open tmpfs with the trees mounted back at their own
# paths, so that every path stays what it is.
#   open_trees TREE...
open_trees() {
  local tree folder top kept=() tops=() held=() i
  for tree in "$@"; do
    # A tree inside another is kept with it.
    for i in "$@"; do [[ $tree != "$i" && $tree == "$i"/* ]] && continue 2; done
    # The topmost folder above the tree that others may not enter.
    top=
    folder=$tree
    while [[ $folder != / ]]; do
      folder=$(dirname "$folder")
      [[ $(stat -c %A "$folder") == *[xt] ]] || top=$folder
    done
    [[ -n $top ]] || continue
    kept+=("$tree")
    tops+=("$top")
    # Held open at a place of its own before a cover hides its path.
    held+=("$(mktemp -d "$work/tree.XXXXXX")")
    mount --rbind "$tree" "${held[-1]}"
  done
  for i in "${!kept[@]}"; do
    tree=${kept[i]} top=${tops[i]}
    # Two trees below one closed folder share its cover.
    [[ " ${tops[*]:0:i} " == *" $top "* ]] || mount -t tmpfs -o mode=0755 tmpfs "$top"
    mkdir -p "$tree"
    folder=$tree
    while [[ $folder != "$top" ]]; do chmod 0755 "$folder"; folder=$(dirname "$folder"); done
    mount --rbind "${held[i]}" "$tree"
  done
}

if [[ $stage == stage-root ]]; then
  open_trees "$here" "$build"
  # The person's account, seen only here.
  cp /etc/passwd "$work/passwd"
  cp /etc/group "$work/group"
  echo "$user:x:$uid:$uid::$home:/bin/sh" >>"$work/passwd"
  echo "$user:x:$uid:" >>"$work/group"
  mount --bind "$work/passwd" /etc/passwd
  mount --bind "$work/group" /etc/group
  mkdir -p "$home"
  # The person writes the screenshots and logs of the checks.
  chown "$uid:$uid" "$home" "$work"
  # gnome-session listens in /tmp/.ICE-unix and Xwayland in /tmp/.X11-unix,
  # which only root may make, as the machine's boot would.
  if [[ $desktop == gnome ]]; then
    mkdir -p /tmp/.ICE-unix /tmp/.X11-unix
    chown root:root /tmp/.ICE-unix /tmp/.X11-unix
    chmod 1777 /tmp/.ICE-unix /tmp/.X11-unix
  fi

  # logind's records: the person's Wayland session c1 is seat0's active one.
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users /run/dbus "$runtime"
  chown "$uid:$uid" "$runtime"
  chmod 0700 "$runtime"
  printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\nACTIVE=c1\nACTIVE_UID=%s\nSESSIONS=c1\nUIDS=%s\n' "$uid" "$uid" \
    >/run/systemd/seats/seat0
  printf 'UID=%s\nUSER=%s\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=wayland\nCLASS=user\nSEAT=seat0\nVTNR=2\n' \
    "$uid" "$user" >/run/systemd/sessions/c1
  printf 'NAME=%s\nSTATE=active\nDISPLAY=c1\nSESSIONS=c1\nSEATS=seat0\nACTIVE_SESSIONS=c1\nONLINE_SESSIONS=c1\nACTIVE_SEATS=seat0\nONLINE_SEATS=seat0\n' \
    "$user" >/run/systemd/users/$uid
  # The session's processes belong to c1, as logind's would.
  scope="/user.slice/user-$uid.slice/session-c1.scope"
  printf '1:name=systemd:%s\n0::%s\n' "$scope" "$scope" >"$work/session.cgroup"

  # A system bus of the namespace's own: desktops ask it for logind.
  cat >"$work/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
EOF
  system_bus=$(dbus-daemon --config-file="$work/system-bus.conf" --fork --nopidfile --print-pid=1)

  # The daemon, as root, in development mode: its socket in the person's
  # runtime folder, its state, settings and cache below the work folder
  # (named by the XDG variables: without them it takes root's home from the
  # user database, where every check would find the runs an earlier one
  # left behind, and not these settings). No grace after the login: the
  # checks begin as soon as the session has started.
  mkdir -p "$work/root/.config/tallowick-dev/managed"
  cat >"$work/root/.config/tallowick-dev/managed/com.copperfen.Tallowick.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>Settings</key><dict><key>LoginGracePeriodSeconds</key><integer>0</integer></dict></dict></plist>
EOF
  TALLOWICK_DEV=1 XDG_RUNTIME_DIR="$runtime" HOME="$work/root" XDG_STATE_HOME="$work/root/.local/state" \
    XDG_CONFIG_HOME="$work/root/.config" XDG_CACHE_HOME="$work/root/.cache" LANG=C.UTF-8 \
    "$build/tallowickd/tallowickd" --foreground >"$work/daemon.log" 2>&1 &
  daemon=$!
  for _ in $(seq 600); do
    grep -q 'Listening on ' "$work/daemon.log" && break
    sleep 0.1
  done
  status=0
  if grep -q 'Listening on ' "$work/daemon.log"; then
    # The rest as the person, in session c1, at a real-time priority where
    # root may give one: a person's hands and screen do not wait for the
    # machine's other work, and on a busy machine a pause of a second reads,
    # to the desktop, as a person who stopped typing. The person's side (the
    # outer display, KWin, xdotool, the typist, the program typed into) and
    # the script's own looking keep it; the daemon (started above), the
    # agent, the command-line client and the session's bus, which the checks
    # are about, run at the normal priority. An ordinary user may leave a
    # real-time priority but not take one, so it is given from here.
    realtime=()
    if chrt -r 10 true 2>/dev/null; then
      realtime=(chrt -r 10)
    else
      say "no real-time priority here (chrt -r 10 refused): the person's side runs at the normal priority"
    fi
    # shellcheck disable=SC2016 # expanded by that shell
    "${realtime[@]}" bash -c 'mount --bind "$0" /proc/$$/cgroup && exec setpriv --reuid "$1" --regid "$1" --clear-groups \
      env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$2" USER="$3" LOGNAME="$3" LANG=C.UTF-8 \
      XDG_RUNTIME_DIR="$4" XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE "${@:5}"' \
      "$work/session.cgroup" "$uid" "$home" "$user" "$runtime" \
      "$0" --inner stage-user "$work" "$build" "$tries" "${checks[@]}" || status=$?
  else
    say "the daemon did not start"
    cat "$work/daemon.log" >&2
    status=1
  fi
  kill "$daemon" "$system_bus" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit "$status"
fi

# --- As the person: the desktop and the checks -------------------------------
out="$work/shots"
mkdir -p "$out"
failed=0
pids=()
# The person's side inherits this script's real-time priority, when it has
# one (see above); what the checks are about leaves it.
normal=()
[[ $(chrt -p $$) != *SCHED_RR* ]] || normal=(chrt -o 0)
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Waited for, so that nothing of the session outlives the check and its
  # processor time counts in the check's.
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

if [[ $desktop == kwin ]]; then
# The first display number no other server holds.
for display_number in $(seq 170 199); do
  [[ -e /tmp/.X$display_number-lock || -e /tmp/.X11-unix/X$display_number ]] || break
done
# The outer display: the machine's screen, keyboard and mouse, on which KWin
# draws its output and xdotool acts as the person. It repeats no key (-r):
# the checks count each key the person presses, and on a busy machine
# xdotool may hold a key past the repeat delay, which the X server would
# send again as a release and a new press. Only the option does it: `xset r
# off` leaves Xvfb repeating (`xset q` still says on).
outer=":$display_number"
Xvfb "$outer" -screen 0 1280x800x24 -nolisten tcp -r >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do DISPLAY=$outer xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
person() { DISPLAY=$outer "$@"; }
fi

eval "$("${normal[@]}" dbus-daemon --session --fork --print-address=1 --print-pid=1 | {
  read -r address; read -r pid; printf 'export DBUS_SESSION_BUS_ADDRESS=%q; bus_pid=%q\n' "$address" "$pid"; })"
pids+=("$bus_pid")

if [[ $desktop == kwin ]]; then
# KWin carries a file capability (cap_sys_nice) that a container's bounding
# set may lack, which makes exec fail; a copy has none. Its platform plugin
# works only in a program named kwin_wayland.
mkdir -p "$work/kwin"
# KWin tells its Wayland programs to repeat no key either (a repeat rate of
# 0), since they repeat a key themselves while its release has not reached
# them: the same count of keys, kept from a delay in KWin or the program.
mkdir -p "$home/.config"
printf '[Keyboard]\nKeyRepeat=nothing\n' >"$home/.config/kcminputrc"
cp /usr/bin/kwin_wayland "$work/kwin/kwin_wayland"
# The session's programs find Xwayland's display as KWin gives it to the
# programs it starts.
cat >"$work/kwin/session.sh" <<'EOF'
#!/bin/sh
echo "$DISPLAY" >"$1.new" && mv "$1.new" "$1"
EOF
chmod +x "$work/kwin/session.sh"
QT_LOGGING_RULES="kwin_scripting.debug=true" DISPLAY=$outer "$work/kwin/kwin_wayland" --x11-display "$outer" \
  --width 1280 --height 800 --xwayland --socket "$socket_name" --no-lockscreen \
  "$work/kwin/session.sh $work/kwin/display" >"$work/kwin.log" 2>&1 &
pids+=($!)
for _ in $(seq 1200); do [[ -s "$work/kwin/display" ]] && break; sleep 0.1; done
[[ -s "$work/kwin/display" ]] || { say "KWin did not start"; tail -20 "$work/kwin.log" >&2; exit 1; }
export WAYLAND_DISPLAY="$socket_name"
DISPLAY=$(cat "$work/kwin/display")
export DISPLAY
fi

# --- GNOME Shell -------------------------------------------------------------
# The Shell's side of the check: a small extension on the session bus.
gnome_call() {  # method, dbus-send arguments
  local method=$1
  shift
  dbus-send --session --print-reply=literal --reply-timeout=600000 --dest=org.gnome.Shell \
    /com/copperfen/TallowickCheck "com.copperfen.TallowickCheck.$method" "$@"
}

# The person's hands on GNOME: the words of xdotool and import that the
# checks use, played through the Shell's virtual keyboard and pointer, which
# mutter sees as any keyboard and mouse.
gnome_person() {
  local delay=12 how=both word
  case "$1 $2" in
    "xdotool key" | "xdotool keydown" | "xdotool keyup")
      word=$2
      shift 2
      while [[ ${1:-} == --* ]]; do
        [[ $1 == --delay ]] && delay=$2
        shift 2
      done
      [[ $word == keydown ]] && how=down
      [[ $word == keyup ]] && how=up
      for word in "$@"; do
        gnome_call Key string:"$word" string:"$how" >/dev/null
        sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
      done
      ;;
    "xdotool mousemove") gnome_call Click int32:"$3" int32:"$4" uint32:"${6:-1}" >/dev/null ;;
    "import -window") gnome_call Screenshot string:"$4" >/dev/null ;;
    *) say "no GNOME way to: $*"; return 1 ;;
  esac
}

start_gnome() {
  local data="$home/.local/share" uuid=tallowick-check@copperfen.com
  mkdir -p "$home/.config/gnome-session/sessions" "$data/applications" "$data/gnome-shell/extensions/$uuid" \
    "$home/.config/glib-2.0/settings" "$work/xdg/autostart"
  cp "$here/scripts/gnome-check-extension/"* "$data/gnome-shell/extensions/$uuid/"
  # A session whose one required part is the Shell, headless on Wayland.
  cat >"$home/.config/gnome-session/sessions/tallowick-check.session" <<END
[GNOME Session]
Name=Tallowick desktop check
RequiredComponents=org.gnome.Shell;
END
  cat >"$data/applications/org.gnome.Shell.desktop" <<END
[Desktop Entry]
Type=Application
Name=GNOME Shell
Exec=gnome-shell --headless --wayland --virtual-monitor 1280x800
X-GNOME-Autostart-Phase=DisplayServer
X-GNOME-Provides=panel;windowmanager;
X-GNOME-Autostart-Notify=true
X-GNOME-AutoRestart=false
END
  # Settings in a file (no dconf service here): the extension on, no
  # welcome tour, no blank screen during the tries, and no key repeated
  # (mutter tells its programs to repeat a key themselves while its release
  # has not reached them, which on a busy machine adds presses the person
  # never made).
  cat >"$home/.config/glib-2.0/settings/keyfile" <<END
[org/gnome/shell]
enabled-extensions=['$uuid']
welcome-dialog-last-shown-version='999'

[org/gnome/desktop/peripherals/keyboard]
repeat=false

[org/gnome/desktop/session]
idle-delay=uint32 0

[org/gnome/desktop/screensaver]
lock-enabled=false
END
  export GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome
  # An empty autostart folder: only the Shell, not the machine's autostart
  # entries; the check starts the agent itself. The Shell is the person's
  # side here, as KWin is: its extension types and clicks, and it takes the
  # keys to the programs. It keeps the real-time priority where there is
  # one, and so does the Xwayland it starts: mutter, its window manager,
  # waits for it while a window maps, and with it at the normal priority
  # the person's keys stopped for up to 1.8 s as the dialog came, on a
  # loaded machine. The Shell's services, which the session's bus starts,
  # run at the normal priority.
  XDG_CONFIG_DIRS="$work/xdg" /usr/libexec/gnome-session-binary --builtin --session=tallowick-check \
    --disable-acceleration-check >"$work/gnome.log" 2>&1 &
  pids+=($!)
  local displays=
  for _ in $(seq 1200); do
    displays=$(gnome_call Displays 2>/dev/null) && break
    sleep 0.1
  done
  [[ -n $displays ]] || { say "GNOME Shell did not start"; tail -20 "$work/gnome.log" >&2; exit 1; }
  # The Shell opens on its overview after login, whose search field would
  # take the person's keys: the checks begin once its start-up is over and
  # the overview hidden, as a person would leave it.
  local ready=
  for _ in $(seq 1200); do
    ready=$(gnome_call Ready 2>/dev/null) && [[ $ready == *true ]] && break
    sleep 0.1
  done
  [[ $ready == *true ]] || { say "GNOME Shell never left its start-up and overview ($(gnome_call Focus))"; exit 1; }
  # Where the Shell's programs find it and Xwayland.
  read -r WAYLAND_DISPLAY DISPLAY XAUTHORITY <<<"$displays"
  export WAYLAND_DISPLAY DISPLAY XAUTHORITY
  person() { gnome_person "$@"; }
}

if [[ $desktop == gnome ]]; then
  start_gnome
fi

export TALLOWICK_DEV=1
"${normal[@]}" "$build/TallowickAgent/TallowickAgent" >"$work/agent.log" 2>&1 &
pids+=($!)
for _ in $(seq 1200); do grep -q 'Agent connected' "$work/daemon.log" && break; sleep 0.1; done
grep -q 'Agent connected' "$work/daemon.log" || { say "the agent did not connect"; tail -20 "$work/agent.log" >&2; exit 1; }

cli="$build/tallowick_cli/tallowick-cli"
shot() { person import -window root "$out/$1.png" 2>/dev/null || true; }

# What KWin knows of its windows, one line each, topmost last:
# caption|x,y,w,h|fullScreen|keepAbove|active.
windows() {
  kwin_windows 'c.caption + "|" + g.x + "," + g.y + "," + g.width + "," + g.height +
    "|" + c.fullScreen + "|" + c.keepAbove + "|" + c.active'
}

# A line for each of KWin's windows, topmost last: what the script
# expression makes of the window c and its frame g.
kwin_windows() {  # expression
  local script="$work/windows.js"
  cat >"$script" <<EOF
var list = workspace.clientList();
for (var i = 0; i < list.length; ++i) {
  var c = list[i];
  var g = c.frameGeometry;
  print("WINDOW " + c.stackingOrder + " " + $1);
}
print("WINDOWS-END");
EOF
  local before
  before=$(wc -l <"$work/kwin.log")
  dbus-send --session --print-reply --dest=org.kde.KWin /Scripting org.kde.kwin.Scripting.loadScript \
    string:"$script" string:tallowick-windows >/dev/null
  dbus-send --session --print-reply --dest=org.kde.KWin /Scripting org.kde.kwin.Scripting.start >/dev/null
  for _ in $(seq 50); do
    tail -n +"$((before + 1))" "$work/kwin.log" | grep -q 'WINDOWS-END' && break
    sleep 0.1
  done
  tail -n +"$((before + 1))" "$work/kwin.log" | sed -n 's/.*WINDOW \(.*\)/\1/p' | sed 's/"$//' |
    sort -n | cut -d' ' -f2-
  dbus-send --session --print-reply --dest=org.kde.KWin /Scripting org.kde.kwin.Scripting.unloadScript \
    string:tallowick-windows >/dev/null 2>&1 || true
}
if [[ $desktop == gnome ]]; then
  windows() { gnome_call Windows | sed 's/^ *//; /^$/d'; }
fi

wait_for_window() {  # caption pattern, seconds
  for _ in $(seq $(($2 * 10))); do
    windows | grep -q "^$1" && return 0
    sleep 0.1
  done
  return 1
}

check() {  # name, condition text, result
  if [[ $3 == 0 ]]; then say "PASS $1: $2"; else say "FAIL $1: $2"; failed=1; fi
}

# Clicks the middle of the window of that title, as the window list places it
# (the middle of the screen while it has none).
click_window() {  # title
  local x=640 y=400 frame
  frame=$(windows | grep "^$1|" | tail -1 | cut -d'|' -f2)
  if [[ $frame =~ ^(-?[0-9]+),(-?[0-9]+),([0-9]+),([0-9]+)$ ]]; then
    x=$((BASH_REMATCH[1] + BASH_REMATCH[3] / 2))
    y=$((BASH_REMATCH[2] + BASH_REMATCH[4] / 2))
  fi
  person xdotool mousemove "$x" "$y" click 1
}

# Whether the window of that title has the keyboard, as the desktop sees it,
# clicked again while it has not, for up to 30 s.
has_keyboard() {  # title
  for _ in $(seq 30); do
    windows | grep -q "^$1|.*|true$" && return 0
    sleep 1
    click_window "$1"
  done
  windows | grep -q "^$1|.*|true$"
}

# What has the keyboard, as the desktop says.
focused() {
  if [[ $desktop == gnome ]]; then
    gnome_call Focus | sed 's/^ *//'
  else
    echo "window \"$(windows | grep '|true$' | tail -1 | cut -d'|' -f1)\""
  fi
}

typing_target() {  # title
  # Appended to, so that emptying the file between tries starts it afresh.
  stdbuf -oL weston-eventdemo --log-key --title="$1" >>"$work/$1.keys" 2>&1 &
  pids+=($!)
  wait_for_window "$1" 120
  # Clicked, as the person would to type there.
  click_window "$1"
}

# The person types TEXT, then "x" until the file UNTIL exists, then REST, at
# 8 keys a second, and LOG gets a line a key: the times its press and its
# release went out, and the key. One process of its own on KWin, which
# nothing holds up between two keys; on GNOME one call to the Shell, whose
# extension types the same way through its virtual keyboard.
typist() {  # log, until, text, rest
  if [[ $desktop == kwin ]]; then
    DISPLAY=$outer "$build/tests/tallowick-test-typist" --log "$1" --until "$2" "$3" "$4"
  else
    gnome_call Type string:"$1" string:"$2" string:"$3" string:"$4" uint32:125 >/dev/null
  fi
}

# The longest time in milliseconds in which the typist's log shows no key
# going down or up.
longest_pause() {
  awk 'NR > 1 && $1 - last > most { most = $1 - last }
       $2 - $1 > most { most = $2 - $1 }
       { last = $2 }
       END { printf "%d\n", most * 1000 }' "$1"
}

# A try in which the person's keys paused for longer than this tested
# nothing: the dialog takes the keyboard once the keyboard has been left
# alone for a second (its key hold), and to the desktop the person had
# stopped typing. A quarter of the hold is left for the keys' way through
# the X server and KWin.
pause_allowed=750
# How often a try is typed again when the person's keys paused.
attempts=3

check_typing() {
  typing_target Typing
  local try attempt pressed
  # The person types once the window has the keyboard, and clicks it again
  # while it has not (a busy desktop may place or focus it late). Without
  # it, no key would reach it: nothing here would be checked.
  if ! has_keyboard Typing; then
    check typing "the window typed into has the keyboard (it never got it: $(focused))" 1
    return
  fi
  # Nothing repeats a key, however long it is held (two seconds here, three
  # times the desktops' repeat delay), so that the program gets each typed
  # key once on a busy machine too.
  : >"$work/Typing.keys"
  person xdotool keydown a
  sleep 2
  person xdotool keyup a
  for _ in $(seq 1200); do grep -q 'state: released' "$work/Typing.keys" && break; sleep 0.1; done
  pressed=$(grep -c 'state: pressed' "$work/Typing.keys" || true)
  check "held key" "a key held 2 s reached the program once ($pressed presses)" "$([[ $pressed == 1 ]]; echo $?)"
  for try in $(seq "$tries"); do
    for attempt in $(seq "$attempts"); do
      typing_try "$try" && break
      if ((attempt == attempts)); then
        check "typing $try" "the person typed without a pause of over $pause_allowed ms in $attempts attempts" 1
      else
        say "typing $try: typed again (attempt $((attempt + 1)) of $attempts)"
      fi
    done
  done
}

# One try; fails, having checked nothing, when the person's typing paused.
typing_try() {  # try
  local try=$1 status
  # The dialog of the try before gave the keyboard back when it ended.
  if ! has_keyboard Typing; then
    check "typing $try" "the window typed into has the keyboard (it never got it back: $(focused))" 1
    return 0
  fi
  : >"$work/Typing.keys"
  rm -f "$work/presenting"
  # 8 keys a second, Space and Return among them. The dialog is asked for
  # 2 s in; the typing goes on, with "x", until the daemon hands it to the
  # agent, then for the rest of the text (5 s), so that it comes while the
  # person types however busy the machine is. It times out 40 s after it
  # is shown.
  local first=$'the quick brown fox ' rest=$'jumps over the lazy dog\nand then types on and on until it ends.'
  local began ended presented handed
  handed=$(grep -c "Presenting '" "$work/daemon.log" || true)
  began=$(date +%s)
  typist "$work/typed" "$work/presenting" "$first" "$rest" &
  local typer=$!
  (sleep 5; shot "typing-$try") &
  sleep 2
  # Critical: shown at once, without the pause the agent asks for after
  # each dialog, so that one try follows another.
  "${normal[@]}" "$cli" show --title "Typing check $try" --message "Typed into another program" --priority critical \
    --button1 "Change now" --button2 "Later" --timeout 40 >"$work/typing-$try.json" 2>&1 &
  local show=$!
  while kill -0 "$show" 2>/dev/null && (($(grep -c "Presenting '" "$work/daemon.log" || true) <= handed)); do
    sleep 0.1
  done
  touch "$work/presenting"
  wait "$typer" || say "typing $try: the typist failed (status $?)"
  # Once the keyboard is left alone, the dialog takes it.
  local took=1
  for _ in $(seq 150); do
    windows | grep -q "^Typing check $try|.*|true$" && { took=0; break; }
    sleep 0.2
  done
  set +e
  wait "$show"
  status=$?
  set -e
  local keys pause
  keys=$(wc -l <"$work/typed")
  pause=$(longest_pause "$work/typed")
  pressed=$(grep -c 'state: pressed' "$work/Typing.keys" || true)
  if ((pause > pause_allowed)); then
    say "typing $try: the person's keys paused for $pause ms (more than $pause_allowed), so the dialog may" \
      "rightly have taken the keyboard: this try tested nothing ($pressed of $keys keys reached the program," \
      "exit $status)"
    return 1
  fi
  ended=$(tail -1 "$work/typed" | cut -d. -f1)
  presented=$(date -d "$(sed -n 's/.*"presentedAt": "\(.*\)".*/\1/p' "$work/typing-$try.json")" +%s 2>/dev/null || echo 0)
  check "typing $try" "the dialog came while the person typed $keys keys ($((presented - began)) s into $((ended - began)) s, pauses up to $pause ms)" \
    "$( ((presented >= began && presented < ended - 1)); echo $?)"
  check "typing $try" "the dialog took the keyboard once the typing stopped" "$took"
  check "typing $try" "no button pressed by typing (exit $status, 4 is the time-out)" "$([[ $status == 4 ]]; echo $?)"
  check "typing $try" "every key reached the program ($pressed of $keys pressed)" \
    "$([[ $pressed == "$keys" ]]; echo $?)"
}

# Plasma's panel (plasmashell), on KWin for the full-screen case only: the
# typing tries need no panel, and it would only slow them. Its frame
# (x,y,w,h) once KWin has mapped it, and a screenshot of it.
panel=
start_panel() {
  # The bus starts plasmashell's activity manager, which must find KWin.
  dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY
  QT_QPA_PLATFORM=wayland "${normal[@]}" plasmashell --no-respawn >"$work/plasmashell.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 240); do
    panel=$(kwin_windows '(c.dock ? "panel of " + c.resourceClass : "") + "|" + g.x + "," + g.y + "," + g.width +
      "," + g.height' | sed -n 's/^panel of org.kde.plasmashell|\([0-9]*,[0-9]*,[1-9][0-9]*,[1-9][0-9]*\)$/\1/p' | head -1)
    [[ -z $panel ]] || break
    sleep 0.5
  done
  check full "Plasma's panel is on screen (at ${panel:-none})" "$([[ -n $panel ]]; echo $?)"
  [[ -n $panel ]] || { tail -20 "$work/plasmashell.log" >&2; return; }
  # Drawn: more than one colour where it is.
  local x y w h colours=0
  IFS=, read -r x y w h <<<"$panel"
  for _ in $(seq 100); do
    shot panel
    colours=$(convert "$out/panel.png" -crop "${w}x$h+$x+$y" +repage -format %k info: 2>/dev/null || echo 0)
    ((colours <= 1)) || break
    sleep 0.2
  done
  check full "Plasma's panel is drawn ($colours colours where it is)" "$( ((colours > 1)); echo $?)"
}

# The full-screen dialog is stacked above Plasma's panel, and where the
# panel is, the screen shows only the dialog's backdrop (the colour of its
# top left corner). KWin lists the dialog's window as soon as it is
# mapped, but on a busy machine the agent may draw its first frame a second
# later, and a window raised again shows a moment late too: the screenshot
# is taken again for up to 5 s (the first one kept as NAME-late.png), and
# the check says how long it took.
check_over_panel() {  # after what, screenshot
  [[ -n $panel ]] || return 0
  local stack x y w h seen corner began waited
  stack=$(kwin_windows '(c.dock ? "panel of " + c.resourceClass : c.caption)')
  check full "above Plasma's panel $1" \
    "$(sed -n '/^panel of org.kde.plasmashell$/,$p' <<<"$stack" | grep -q '^Must update now$'; echo $?)"
  IFS=, read -r x y w h <<<"$panel"
  began=$(date +%s%N)
  for _ in $(seq 25); do
    seen=$(convert "$out/$2.png" -crop "${w}x$h+$x+$y" +repage -format '%k %[pixel:p{0,0}]' info: 2>/dev/null || true)
    corner=$(convert "$out/$2.png" -format '%[pixel:p{5,5}]' info: 2>/dev/null || true)
    [[ -n $corner && $seen == "1 $corner" ]] && break
    # The first screenshot that still showed the panel is kept.
    [[ -e $out/$2-late.png ]] || cp "$out/$2.png" "$out/$2-late.png"
    sleep 0.2
    shot "$2"
  done
  waited=$((($(date +%s%N) - began) / 1000000))
  check full "the panel's place shows the dialog's backdrop alone $1 ($seen, backdrop $corner, after $waited ms)" \
    "$([[ -n $corner && $seen == "1 $corner" ]]; echo $?)"
}

check_full_kept() {  # after what, screenshot
  # The dialog raises itself and takes the keyboard back.
  local line
  for _ in $(seq 300); do
    windows >"$work/full-windows.txt"
    line=$(grep '^Must update now' "$work/full-windows.txt" | tail -1)
    [[ $(tail -1 "$work/full-windows.txt") == 'Must update now'* && $line == *'|true' ]] && break
    sleep 0.2
  done
  shot "$2"
  check full "still topmost after $1" \
    "$([[ $(tail -1 "$work/full-windows.txt") == 'Must update now'* ]]; echo $?)"
  check full "has the keyboard after $1" "$([[ $line == *'|true' ]]; echo $?)"
  check_over_panel "after $1" "$2"
}

check_full() {
  [[ $desktop != kwin ]] || start_panel
  "${normal[@]}" "$cli" show --style fullscreen --title "Must update now" --message "Full screen" --button1 "Update" \
    --timeout 300 >"$work/full.json" 2>&1 &
  local show=$!
  wait_for_window "Must update now" 120 || true
  # The window manager is asked for the state once the window is shown.
  local line
  for _ in $(seq 300); do
    line=$(windows | grep '^Must update now' | tail -1)
    [[ $line == *'|0,0,1280,800|true|true|'* ]] && break
    sleep 0.2
  done
  shot full-1
  say "full screen window: $line"
  check full "covers 1280x800 at 0,0" "$([[ $line == *'|0,0,1280,800|'* ]]; echo $?)"
  check full "in the full-screen state and kept above" "$([[ $line == *'|true|true|'* ]]; echo $?)"
  check_over_panel "when shown" full-1
  # A new window opens over it.
  typing_target Intruder
  check_full_kept "a new window" full-2
  # The person switches to the other window.
  person xdotool key alt+Tab
  check_full_kept "Alt+Tab" full-3
  : >"$work/Intruder.keys"
  # The dialog took the keyboard back moments after the click on the new
  # window, so its keys answer nothing until they have been left alone for
  # a second: a Return sooner than that is held back, as typing would be.
  # The person presses Return again while the dialog stays, waiting longer
  # each time.
  local presses=0
  while kill -0 "$show" 2>/dev/null && ((presses < 8)); do
    person xdotool key Return
    presses=$((presses + 1))
    for _ in $(seq $((presses * 20))); do kill -0 "$show" 2>/dev/null || break; sleep 0.1; done
  done
  wait "$show" || true
  check full "Return answered the dialog, not the new window ($presses presses)" \
    "$([[ $(grep -c 'state: pressed' "$work/Intruder.keys" || true) == 0 ]] && grep -q '"button"' "$work/full.json"; echo $?)"
}

# A banner left alone goes into GNOME's message list, whose entries show no
# buttons; a click there is the person asking to see the choices again.
check_banner() {
  if [[ $desktop != gnome ]]; then
    say "SKIP banner: the KWin session here runs no notification server"
    return
  fi
  local title="Banner check" at="" last="" status came=1
  "${normal[@]}" "$cli" show --style banner --title "$title" --message "Clicked in the message list" \
    --button1 "Change now" --button2 "Later" --timeout 45 >"$work/banner.json" 2>&1 &
  local show=$!
  # The list slides open: clicked once two looks agree on where the entry is.
  for _ in $(seq 600); do
    at=$(gnome_call MessageListEntry string:"$title" 2>/dev/null | sed 's/^ *//')
    [[ -n $at && $at == "$last" ]] && break
    last=$at
    sleep 0.1
  done
  shot banner-1
  check banner "the notification has an entry in the message list (at ${at:-none})" \
    "$([[ -n $at && $at == "$last" ]]; echo $?)"
  if [[ -z $at ]]; then
    kill "$show" 2>/dev/null || true
    wait "$show" 2>/dev/null || true
    return
  fi
  person xdotool mousemove "${at% *}" "${at#* }" click 1
  wait_for_window "$title" 60 && came=0
  shot banner-2
  check banner "the click brought the dialog back as a window" "$came"
  check banner "the click answered nothing: the run goes on" "$(kill -0 "$show" 2>/dev/null; echo $?)"
  # Left alone, the window ends with the run's time-out.
  set +e
  wait "$show"
  status=$?
  set -e
  check banner "no button was pressed (exit $status, 4 is the time-out)" "$([[ $status == 4 ]]; echo $?)"
}

for name in "${checks[@]}"; do
  case "$name" in
    typing) check_typing ;;
    full) check_full ;;
    banner) check_banner ;;
    *) say "unknown check $name"; failed=1 ;;
  esac
done
exit "$failed"
