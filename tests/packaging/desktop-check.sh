#!/bin/bash
# The desktop part of the package check (scripts/package-check.sh
# --desktop), sourced by booted-checks.sh inside the booted root once the
# packages are installed again: the installed agent shows a dialog in a
# person's X session on this root, as it would after
# `apt install ./tallowick*.deb` on a desktop machine. The root has no
# desktop or person, so the check brings stand-ins installed for this step
# alone: Xvfb as the session's display, openbox as its window manager,
# xdotool as the person's keyboard and xwd with netpbm for the screenshot.
# logind is stopped, and its records of the session are written to
# /run/systemd, where sd-login reads them: seat0's active session c1 of the
# user ada, which is how the daemon finds its console user and how it and
# the agent find the agent's session (ada's display session; the agent's
# own control group names none). The daemon is the installed one, as
# systemd runs it, and restarts while the dialog is on screen.

desktop_check() {
  local user=ada uid=1000 session=c1 title='^Welcome to your new computer$'
  local entry=/etc/xdg/autostart/com.copperfen.Tallowick.agent.desktop
  local tools="xvfb openbox xdotool x11-apps netpbm"
  apt_step "desktop: install the stand-ins" "the desktop's stand-ins install ($tools)" install $tools || return
  echo "INFO the stand-ins brought $(grep -c '^Setting up' /tmp/apt.log) packages"
  useradd --create-home --uid $uid --shell /bin/bash $user || { fail "useradd $user"; return; }
  # The session's records are the check's: logind would write its own.
  systemctl mask --now --runtime systemd-logind.service >/dev/null 2>&1
  # logind's folders are there from the start, its records of ada's
  # session only once she has logged in: after the daemon has started, as
  # on a machine where the daemon starts at boot.
  mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users
  printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\n' >/run/systemd/seats/seat0
  log_in() {
    printf 'UID=%s\nUSER=%s\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=x11\nCLASS=user\nSEAT=seat0\nVTNR=7\n' \
      $uid $user >/run/systemd/sessions/$session
    printf 'NAME=%s\nSTATE=active\nDISPLAY=%s\nSESSIONS=%s\nONLINE_SESSIONS=%s\nACTIVE_SESSIONS=%s\nSEATS=seat0\nONLINE_SEATS=seat0\nACTIVE_SEATS=seat0\n' \
      $user $session $session $session $session >/run/systemd/users/$uid
    # The seat last, naming a session that is there.
    printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\nACTIVE=%s\nACTIVE_UID=%s\nSESSIONS=%s\nUIDS=%s\n' \
      $session $uid $session $uid >/run/systemd/seats/seat0
  }
  install -d -m 0700 -o $uid -g $uid /run/user/$uid
  local started=()
  stop_desktop() {
    local pid i
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill "${started[i]}" 2>/dev/null; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
  }

  # The session: its display and window manager, ada's.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>/tmp/display 2>/tmp/xvfb.log &
  started+=($!)
  until_true 300 test -s /tmp/display || { cat /tmp/xvfb.log; fail "Xvfb did not start"; stop_desktop; return; }
  export DISPLAY=:$(head -n1 /tmp/display)
  local session_env=(HOME=/home/$user USER=$user LOGNAME=$user PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8
                     DISPLAY=$DISPLAY XDG_RUNTIME_DIR=/run/user/$uid XDG_SESSION_TYPE=x11 XDG_SESSION_ID=$session
                     DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus)
  as_user() { setpriv --reuid $uid --regid $uid --clear-groups env -i "${session_env[@]}" "$@"; }
  # The session bus where the user's systemd manager puts it
  # (dbus-user-session, which the packages' dependencies bring).
  as_user dbus-daemon --session --nofork --address=unix:path=/run/user/$uid/bus >/tmp/bus.log 2>&1 &
  started+=($!)
  until_true 300 test -S /run/user/$uid/bus || { cat /tmp/bus.log; fail "no session bus"; stop_desktop; return; }
  as_user openbox --sm-disable >/tmp/openbox.log 2>&1 &
  started+=($!)

  # The daemon is the installed one, as systemd runs it; it sees ada log in.
  log_in
  until_true 600 grep -qF "Console user: $user (uid $uid)" /var/log/tallowick/tallowick.log &&
    pass "the daemon sees $user at the console from logind's records" ||
    { tail -n 20 /var/log/tallowick/tallowick.log; fail "the daemon did not see $user at the console"; }

  # The agent as the autostart entry starts it in ada's session: its Exec=
  # line, as ada, with the session's environment.
  local exec_line agent_start
  exec_line=$(sed -n 's/^Exec=//p' $entry | head -n1)
  agent_start=$(date +%s.%N)
  # shellcheck disable=SC2086 # the Exec= line's words
  as_user ${exec_line//%?/} >/tmp/agent.log 2>&1 &
  started+=($!)
  if until_true 600 grep -qF "Agent connected: aqua uid=$uid" /var/log/tallowick/tallowick.log; then
    pass "the agent started from the autostart entry ($exec_line) as $user and registered with the daemon"
    echo "TIME $(awk -v a="$agent_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }') desktop: agent start to registered"
  else
    echo "--- daemon log"; tail -n 20 /var/log/tallowick/tallowick.log; echo "--- agent log"; cat /tmp/agent.log
    fail "the agent did not register"
    stop_desktop
    return
  fi

  # A dialog from root with the installed tool, the time until its window
  # is on the screen, a screenshot once what is drawn no longer changes,
  # and the answer a person gives: Return, on the button that has the
  # keyboard, once the dialog has taken the keyboard.
  local show_start shown show_pid code=0
  show_start=$(date +%s.%N)
  tallowick show --config /examples/welcome.json >/tmp/show.json 2>/tmp/show.err &
  show_pid=$!
  on_screen() { xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; }
  if until_true 600 on_screen; then
    shown=$(date +%s.%N)
    pass "the dialog's window is on the screen"
    echo "TIME $(awk -v a="$show_start" -v b="$shown" 'BEGIN { print b - a }') desktop: show to window on screen"
  else
    fail "no dialog window within 60 s"
    echo "--- agent log"; tail -n 20 /tmp/agent.log
  fi
  settled() {
    xwd -root -silent >/tmp/screen.new || return 1
    cmp -s /tmp/screen.new /tmp/screen.xwd && return 0
    mv /tmp/screen.new /tmp/screen.xwd
    return 1
  }
  rm -f /tmp/screen.xwd /check/desktop-dialog.png
  if [[ -n ${shown:-} ]] && until_true 300 settled && xwdtopnm /tmp/screen.xwd 2>/dev/null | pnmtopng >/check/desktop-dialog.png &&
     [[ -s /check/desktop-dialog.png ]]; then
    pass "a screenshot of the session ($(stat -c %s /check/desktop-dialog.png) bytes of PNG)"
    echo "TIME $(awk -v a="$show_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }') desktop: show to drawn and still"
  else
    fail "no screenshot of the session"
  fi
  # The daemon restarts with the dialog on screen and its caller waiting:
  # the window stays where it is, `show` goes on waiting, and the person's
  # answer, given once the restart has returned, reaches it from the new
  # daemon.
  local window pid
  window=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n1)
  pid=$(main_pid)
  systemctl restart "$daemon"
  [[ $(main_pid) != "$pid" && $(systemctl is-active "$daemon") == active ]] &&
    pass "the daemon restarted with the dialog on screen" || fail "the daemon after its restart: $(systemctl is-active "$daemon")"
  [[ -n $window && $(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n1) == "$window" ]] &&
    kill -0 $show_pid 2>/dev/null &&
    pass "the same dialog window stayed on screen, and tallowick show went on waiting, across the restart" ||
    fail "across the restart: window '$window' now '$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n1)'"
  # A dialog takes the keyboard by itself once the keyboard has been left
  # alone for a second after it appeared (any key, wherever it goes, starts
  # that second again): like a person, this touches nothing until a window
  # of the dialog is the active one, then presses Return, wherever the
  # keyboard is, and presses again only two seconds later, should the
  # dialog still be there. Every window of the dialog met on the way is
  # noted: the restarted daemon hands the run back to the window that shows
  # it, and opens no second one.
  local windows_seen="" since_press=20
  answered() {
    local windows active
    windows=$(xdotool search --onlyvisible --name "$title" 2>/dev/null) || return 0
    [[ -n $windows ]] || return 0
    windows_seen+=" $windows"
    ((++since_press >= 20)) || return 1
    active=$(xdotool getactivewindow 2>/dev/null) && grep -qx "$active" <<<"$windows" || return 1
    xdotool key Return
    since_press=0
    return 1
  }
  ended() { ! kill -0 $show_pid 2>/dev/null; }
  until_true 600 answered || fail "the dialog did not go on Return"
  local others
  others=$(tr -s ' \n' '\n' <<<"$windows_seen" | grep -vx -e "$window" -e '' | sort -u | tr '\n' ' ')
  [[ -z $others ]] && pass "no second window of the dialog appeared" || fail "other windows of the dialog: $others"
  until_true 600 ended || { kill $show_pid; fail "tallowick show did not end"; }
  wait $show_pid
  code=$?
  echo "INFO tallowick show --config /examples/welcome.json printed: $(tr -d '\n' </tmp/show.json) (exit $code)"
  local outcome button
  outcome=$(sed -n 's/.*"outcome" *: *"\([^"]*\)".*/\1/p' /tmp/show.json | head -n1)
  button=$(sed -n 's/.*"button" *: *"\([^"]*\)".*/\1/p' /tmp/show.json | head -n1)
  [[ $code == 0 && $outcome == button && $button == ok && $(grep -c '"outcome"' /tmp/show.json) == 1 ]] &&
    pass "Return answered the dialog: exit 0, outcome button, button ok, printed once" ||
    { cat /tmp/show.err; fail "show ended $code with outcome '$outcome' and button '$button'"; }
  echo "INFO the agent's standard error ($(wc -l </tmp/agent.log) lines):"
  sed 's/^/INFO   /' /tmp/agent.log | head -n 20
  stop_desktop
}

