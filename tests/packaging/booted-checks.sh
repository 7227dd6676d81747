#!/bin/bash
# The checks of scripts/package-check.sh inside the throwaway Debian 12 root
# once it has booted systemd: run by a unit of the root's, with the
# packages in /debs (this version, a previous and a next one, repacked),
# the example in /examples and this folder as /check, where the pictures
# go. VERSION, PREVIOUS, NEXT and DESKTOP come from /check/check.env. Each
# step prints PASS or FAIL lines and "TIME <seconds> <name>"; the exit
# status is 1 when any failed, and the root's journal is then written to
# /check/journal.log.
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
arch=$(dpkg --print-architecture)
daemon=com.copperfen.Tallowick.daemon.service
socket=com.copperfen.Tallowick.daemon.socket
log=/var/log/tallowick/tallowick.log
failed=0
pass() { echo "PASS $*"; }
fail() {
  echo "FAIL $*"
  failed=1
}
# The times go to the script's output also when a step's own output goes to
# a file.
exec 3>&1
timed() {
  local name=$1 start status
  shift
  start=$(date +%s.%N)
  "$@"
  status=$?
  echo "TIME $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }') $name" >&3
  return $status
}
# Waits for the command to succeed, for at most $1 tenths of a second.
until_true() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
apt_get() {
  apt-get -q -y -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600 -o APT::Keep-Downloaded-Packages=true \
    --no-install-recommends "$@"
}
# The step named $1: apt-get with the arguments after $2, its output in
# /tmp/apt.log; a PASS line saying $2, else apt's last lines and a FAIL line.
apt_step() {
  local name=$1 said=$2
  shift 2
  if timed "$name" apt_get "$@" >/tmp/apt.log 2>&1; then
    pass "$said"
  else
    tail -n 30 /tmp/apt.log
    fail "$said"
    return 1
  fi
}
debs_of() { echo "/debs/tallowick_${1}_${arch}.deb /debs/tallowick-desktop_${1}_${arch}.deb"; }
installed() { dpkg-query -W -f='${Version}' tallowick 2>/dev/null; }
main_pid() { systemctl show -p MainPID --value "$daemon"; }
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
# The tree, for the comparison after purge: every path with its type, mode
# and owner; the mounted and volatile folders left out.
tree() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
                 -o -path /debs -o -path /check -o -path /examples -o -path /var/cache/apt/archives \
                 -o -path /var/log/journal -o -path /var/lib/systemd/timers -o -path /var/lib/systemd/catalog \
                 -o -path /var/lib/systemd/random-seed -o -path /var/lib/systemd/coredump \) -prune \
         -o -printf '%p %y %m %u:%g\n' | sort
}
wanted() { dpkg-deb -f "$1" Depends | sed -E 's/(^|, )tallowick \([^)]*\)//; s/^, //'; }
finish() {
  if ((failed)); then
    journalctl -b --no-pager >/check/journal.log 2>&1
  fi
  exit $failed
}

# --- The dependencies alone, so that what the packages bring is theirs ----
timed "apt update" apt_get update >/tmp/apt.log 2>&1 || { tail /tmp/apt.log; fail "apt-get update"; finish; }
deps="$(wanted /debs/tallowick_${VERSION}_${arch}.deb), $(wanted /debs/tallowick-desktop_${VERSION}_${arch}.deb)"
if timed "install the dependencies" apt_get satisfy "$deps" >/tmp/apt.log 2>&1; then
  pass "the dependencies install from Debian 12 alone ($(grep -c '^Setting up' /tmp/apt.log) packages)"
else
  tail -n 30 /tmp/apt.log
  fail "the dependencies install"
  finish
fi
tree >/tmp/tree.before
getent passwd tallowick-https >/dev/null && fail "the helper's user exists before the installation"

# --- Installation (the previous version) ----------------------------------
# shellcheck disable=SC2046 # the packages' paths
apt_step "install (previous version)" "apt installs the packages, and systemd starts the daemon" \
  install $(debs_of "$PREVIOUS") || finish
newly=$(grep '^Setting up' /tmp/apt.log | grep -vc '^Setting up tallowick')
[[ $newly == 0 ]] && pass "nothing but the two packages was installed with them" ||
  fail "apt installed $newly more packages: $(grep '^Setting up' /tmp/apt.log | grep -v tallowick)"

entry=$(getent passwd tallowick-https)
[[ -n $entry && $(cut -d: -f3 <<<"$entry") -lt 1000 && $entry == *:/usr/sbin/nologin ]] &&
  pass "the system user tallowick-https exists ($entry)" || fail "the helper's user: '$entry'"
for unit in "$socket" "$daemon"; do
  state="$(systemctl is-enabled "$unit") $(systemctl is-active "$unit")"
  [[ $state == "enabled active" ]] && pass "$unit is enabled and active" || fail "$unit is $state"
done
[[ ! -e /etc/systemd/user/graphical-session.target.wants/com.copperfen.Tallowick.agent.service ]] &&
  pass "the agent's user unit is not enabled (the autostart entry starts the agent)" ||
  fail "the agent's user unit is enabled beside the autostart entry"
autostart=/etc/xdg/autostart/com.copperfen.Tallowick.agent.desktop
dpkg-query -W -f='${Conffiles}\n' tallowick-desktop | grep -q "$autostart" &&
  pass "the autostart entry is a conffile" || fail "the autostart entry is not a conffile"
grep -q "^ExecStart=/usr/sbin/tallowickd$" /lib/systemd/system/$daemon &&
  pass "the unit starts /usr/sbin/tallowickd" || fail "the unit's ExecStart"
man_ok=1
for page in /usr/share/man/man1/tallowick.1.gz /usr/share/man/man8/tallowickd.8.gz /usr/share/man/man1/Tallowick.1.gz; do
  [[ -s $page ]] || man_ok=0
done
((man_ok)) && pass "the manual pages of the units' Documentation= lines are installed" || fail "manual pages missing"

# The session's units: systemd's autostart generator, as a user manager runs
# it at login, makes the agent's unit from the installed entry.
rm -rf /tmp/generated && mkdir -p /tmp/generated
/lib/systemd/user-generators/systemd-xdg-autostart-generator /tmp/generated /tmp/generated /tmp/generated
generated=/tmp/generated/app-com.copperfen.Tallowick.agent@autostart.service
grep -qx 'ExecStart=:/usr/libexec/tallowick/TallowickAgent' "$generated" 2>/dev/null &&
  [[ -L /tmp/generated/xdg-desktop-autostart.target.wants/${generated##*/} ]] &&
  pass "the autostart generator makes the agent's unit from the installed entry" ||
  fail "the autostart generator made no unit of the agent: $(ls -R /tmp/generated)"

# The previous version's packages hold this build's programs, which name
# the version they were built as.
out=$(tallowick version 2>&1)
[[ $out == "tallowick $VERSION"$'\n'"daemon $VERSION (xpc v1)" ]] &&
  pass "tallowick version: $(tr '\n' ' ' <<<"$out")" || fail "tallowick version: $out"
out=$(tallowick status 2>&1) && pass "tallowick status answers root ($out)" || fail "tallowick status as root: $out"
out=$(setpriv --reuid 65534 --regid 65534 --clear-groups tallowick status 2>&1) &&
  pass "tallowick status answers an unprivileged user" || fail "tallowick status as nobody: $out"
out=$(tallowick validate /examples/welcome.json 2>&1) && pass "tallowick validate examples/welcome.json" ||
  fail "tallowick validate: $out"
[[ -d /var/lib/tallowick/State && -d /var/log/tallowick && -d /var/cache/tallowick ]] &&
  pass "the daemon made /var/lib/tallowick, /var/log/tallowick and /var/cache/tallowick" ||
  fail "the daemon's folders: $(ls -d /var/lib/tallowick* /var/log/tallowick* /var/cache/tallowick* 2>&1)"
score=$(systemd-analyze security --no-pager "$daemon" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: //p')
echo "INFO systemd-analyze security of the installed daemon: $score"

# A dialog, rendered by the installed preview with only the dependencies;
# what the preview keeps for its user goes to a home folder of the check's.
rm -f /check/welcome.png
mkdir -p /tmp/home
if timed "render a dialog" env HOME=/tmp/home QT_QPA_PLATFORM=offscreen tallowick preview --snapshot /check/welcome.png \
     /examples/welcome.json >/tmp/preview.log 2>&1 && [[ -s /check/welcome.png ]] &&
   [[ $(head -c 8 /check/welcome.png | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]]; then
  pass "tallowick preview --snapshot renders examples/welcome.json ($(stat -c %s /check/welcome.png) bytes of PNG)"
else
  cat /tmp/preview.log
  fail "the dialog did not render"
fi

# --- Restarts: `systemctl restart` returns once the daemon serves ---------
# systemd refuses a sixth start within ten seconds, and then stops the
# socket too: the check clears that count before each restart, as an
# administrator who restarts that often would have to.
restart_checks() {
  local answered=0 i
  for ((i = 0; i < 10; i++)); do
    systemctl reset-failed "$daemon" "$socket"
    systemctl restart "$daemon" && tallowick status >/dev/null 2>&1 && answered=$((answered + 1))
  done
  echo "$answered"
}
answered=$(timed "10 restarts, each then status" restart_checks)
[[ $answered == 10 ]] && pass "tallowick status answered right after each of 10 restarts" ||
  fail "tallowick status answered right after $answered of 10 restarts"

# --- Root scripts that outlive the daemon ---------------------------------
# Three workflows from managed preferences in JSON; completing each runs
# its root script, which says it started, waits for a line on a FIFO, and
# says it is done.
mkdir -p /run/check /usr/local/libexec/check
cat >/usr/local/libexec/check/wait-for-go <<'SCRIPT'
#!/bin/sh
echo started > /run/check/$1.started
read line < /run/check/$1.go
echo done > /run/check/$1.done
SCRIPT
chmod 0755 /usr/local/libexec/check/wait-for-go
for name in across-upgrade across-kill across-restart; do mkfifo /run/check/$name.go; done
cat >/etc/tallowick/managed/com.copperfen.Tallowick.json <<JSON
{
  "Dialogs": [{"ID": "note", "Title": "A note"}],
  "Scripts": [
    {"ID": "across-upgrade", "Path": "/usr/local/libexec/check/wait-for-go", "Arguments": ["across-upgrade"],
     "RunAs": "root", "TimeoutSeconds": 1800},
    {"ID": "across-kill", "Content": "exec /usr/local/libexec/check/wait-for-go across-kill", "RunAs": "root",
     "TimeoutSeconds": 1800},
    {"ID": "across-restart", "Path": "/usr/local/libexec/check/wait-for-go", "Arguments": ["across-restart"],
     "RunAs": "root", "TimeoutSeconds": 1800},
    {"ID": "after-restart", "RunAs": "root", "Content": "echo ran >> /run/check/after-restart.log\n"},
    {"ID": "self-upgrade", "RunAs": "root", "TimeoutSeconds": 1800,
     "Content": "export DEBIAN_FRONTEND=noninteractive\necho started > /run/check/self-upgrade.started\napt-get -q -y -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600 --no-install-recommends install $(debs_of "$NEXT") > /run/check/self-upgrade.log 2>&1\necho \$? > /run/check/self-upgrade.done\n"}
  ],
  "Workflows": [
    {"ID": "across-upgrade", "Stages": [{"DialogID": "note"}],
     "OnComplete": [{"Type": "RunScript", "ScriptID": "across-upgrade"}]},
    {"ID": "across-kill", "Stages": [{"DialogID": "note"}],
     "OnComplete": [{"Type": "RunScript", "ScriptID": "across-kill"}]},
    {"ID": "across-restart", "Stages": [{"DialogID": "note"}],
     "OnComplete": [{"Type": "RunScript", "ScriptID": "across-restart"}, {"Type": "RunScript", "ScriptID": "after-restart"}]},
    {"ID": "self-upgrade", "Stages": [{"DialogID": "note"}],
     "OnComplete": [{"Type": "RunScript", "ScriptID": "self-upgrade"}]}
  ]
}
JSON
chmod 0644 /etc/tallowick/managed/com.copperfen.Tallowick.json
tallowick reload >/dev/null 2>&1
out=$(tallowick status 2>&1)
[[ $(grep -c -e across-upgrade -e across-kill -e across-restart -e self-upgrade <<<"$out") == 4 ]] &&
  pass "the daemon reads its workflows from managed preferences in JSON" ||
  fail "the workflows of com.copperfen.Tallowick.json: $out"

# Completes workflow $1 (in the background: the command waits for its
# completion, which waits for the script), until its script has started in
# a unit of its own.
start_script() {
  tallowick complete "$1" >/tmp/complete-$1.log 2>&1 &
  until_true 600 test -e /run/check/$1.started || { fail "the script of $1 did not start"; return 1; }
  local unit
  unit=$(systemctl list-units --no-legend --plain --state=running 'tallowick-script-*' | awk '{print $1}' | head -n1)
  [[ -n $unit ]] && pass "the root script of $1 runs in a unit of its own ($unit)" ||
    fail "the root script of $1 runs in no unit of its own"
}
# Lets script $1 finish, and checks that it did and that the daemon logged
# how it ended.
finish_script() {
  echo go >/run/check/$1.go
  until_true 600 test -e /run/check/$1.done && pass "the root script of $1 finished" ||
    { fail "the root script of $1 did not finish"; return 1; }
  until_true 600 logged "Script '$1' exited 0" && pass "the daemon logged its end (Script '$1' exited 0)" ||
    fail "the daemon did not log the end of $1's script: $(tail -n 5 $log)"
}

# Across the upgrade to this version, which restarts the daemon and keeps
# its state (the workflows' files change as they complete meanwhile).
echo "kept across the upgrade" >/var/lib/tallowick/State/upgrade-witness
(cd /var/lib/tallowick/State && ls -A) >/tmp/state.before
pid=$(main_pid)
socket_since=$(systemctl show -p ActiveEnterTimestampMonotonic --value "$socket")
if start_script across-upgrade; then
  # shellcheck disable=SC2046 # the packages' paths
  if timed "upgrade" apt_get install $(debs_of "$VERSION") >/tmp/apt.log 2>&1; then
    [[ $(installed) == "$VERSION" ]] && pass "the upgrade to $VERSION" || fail "the upgrade left $(installed)"
  else
    tail -n 30 /tmp/apt.log
    fail "the upgrade"
  fi
  [[ $(main_pid) != "$pid" && $(systemctl is-active "$daemon") == active ]] &&
    pass "the upgrade restarted the daemon" || fail "the daemon after the upgrade: $(systemctl is-active "$daemon")"
  [[ $(systemctl show -p ActiveEnterTimestampMonotonic --value "$socket") == "$socket_since" ]] &&
    pass "the daemon's socket listened all through the upgrade" || fail "the upgrade restarted the socket"
  finish_script across-upgrade
fi
gone=$(cd /var/lib/tallowick/State && ls -A | comm -23 /tmp/state.before -)
[[ -z $gone && $(cat /var/lib/tallowick/State/upgrade-witness 2>/dev/null) == "kept across the upgrade" ]] &&
  pass "the upgrade kept the daemon's state ($(wc -l </tmp/state.before) files)" ||
  fail "the upgrade lost state files: $gone"
[[ -L /etc/systemd/system/multi-user.target.wants/$daemon ]] && pass "the unit stays enabled after the upgrade" ||
  fail "the upgrade disabled the unit"

# Across a SIGKILL of the daemon, which systemd starts again.
if start_script across-kill; then
  pid=$(main_pid)
  systemctl kill -s KILL --kill-who=main "$daemon"
  restarted() { [[ $(systemctl is-active "$daemon") == active && $(main_pid) != "$pid" && $(main_pid) != 0 ]]; }
  until_true 600 restarted && pass "systemd started the daemon again after a SIGKILL" ||
    fail "the daemon after a SIGKILL: $(systemctl is-active "$daemon")"
  until_true 600 logged "Waiting for Tallowick root script 'across-kill', started before the daemon restarted" &&
    pass "the restarted daemon follows the running script" || fail "the restarted daemon did not take up the script"
  finish_script across-kill
fi

# The action after a script that the daemon restarted during: the script
# runs once, the action after it once when it has ended, the log names that
# action, and the waiting `tallowick complete` ends well.
if start_script across-restart; then
  complete_pid=$!
  systemctl restart "$daemon"
  finish_script across-restart
  until_true 600 test -s /run/check/after-restart.log &&
    until_true 600 logged 'carrying out the actions after it: runScript(id: "after-restart")' &&
    pass "the action after a script the daemon restarted during ran, and the log names it" ||
    fail "the action after a restarting script: $(grep -F across-restart $log | tail -n 3)"
  wait "$complete_pid" && pass "tallowick complete waited across the restart and ended well" ||
    fail "tallowick complete across the restart: $(cat /tmp/complete-across-restart.log)"
  [[ $(grep -c . /run/check/after-restart.log) == 1 && $(grep -c . /run/check/across-restart.done) == 1 ]] &&
    pass "the script and the action after it ran once each" ||
    fail "runs across the restart: $(grep -c . /run/check/across-restart.done) and $(grep -c . /run/check/after-restart.log)"
fi

# A root script that upgrades the packages themselves: dpkg restarts the
# daemon that started it, and the script, apt and dpkg go on to their end.
tallowick complete self-upgrade >/tmp/complete-self-upgrade.log 2>&1 &
if until_true 600 test -e /run/check/self-upgrade.started && until_true 3000 test -e /run/check/self-upgrade.done; then
  [[ $(cat /run/check/self-upgrade.done) == 0 ]] && pass "the script's apt-get upgraded the packages" ||
    { tail -n 20 /run/check/self-upgrade.log; fail "the script's apt-get ended $(cat /run/check/self-upgrade.done)"; }
  audit=$(dpkg --audit 2>&1)
  [[ -z $audit && $(installed) == "$NEXT" ]] && pass "dpkg is clean (dpkg --audit says nothing) with $NEXT installed" ||
    fail "after the self-upgrade: $(installed) installed; dpkg --audit: $audit"
  until_true 600 logged "Script 'self-upgrade' exited 0" && pass "the daemon logged the self-upgrade's end" ||
    fail "the daemon did not log the self-upgrade's end"
  [[ $(systemctl is-active "$daemon") == active ]] && pass "the daemon runs after upgrading itself" ||
    fail "the daemon after upgrading itself: $(systemctl is-active "$daemon")"
else
  fail "the self-upgrading script did not finish: $(cat /run/check/self-upgrade.log 2>/dev/null | tail -n 5)"
fi
leftover=$(ls -A /var/lib/tallowick/Units 2>/dev/null)
[[ -z $leftover ]] && pass "no run's folder is left" || fail "runs' folders left: $leftover"

# --- Root scripts run once, report on time, and see the machine ---------
# Workflows of their own: 12 whose completion runs a script that records
# whether it runs in a unit of its own (one line a run, whatever number of
# hierarchies /proc/self/cgroup lists) and exits 3 at once (a start job
# systemd calls failed);
# one whose script leaves a process behind; one eligible while /tmp/flag
# exists; one at boot whose condition's script takes 100 s.
mkdir -p /run/check
rm -f /run/check/once.log /tmp/flag
{
  echo '{"Dialogs": [{"ID": "note", "Title": "A note"}],'
  echo ' "Scripts": ['
  echo '  {"ID": "fails-at-once", "RunAs": "root", "Content": "if grep -q tallowick-script- /proc/self/cgroup; then echo unit; else echo outside; fi >> /run/check/once.log\nexit 3\n"},'
  echo '  {"ID": "leaves-one", "RunAs": "root", "TimeoutSeconds": 40, "Content": "sleep 1000 &\necho started\n"},'
  echo '  {"ID": "slow-condition", "RunAs": "root", "TimeoutSeconds": 1800, "Content": "sleep 100\n"}],'
  echo ' "Workflows": ['
  for i in $(seq 1 12); do
    echo "  {\"ID\": \"once-$i\", \"Stages\": [{\"DialogID\": \"note\"}], \"OnComplete\": [{\"Type\": \"RunScript\", \"ScriptID\": \"fails-at-once\"}]},"
  done
  echo '  {"ID": "leaves-one", "Stages": [{"DialogID": "note"}], "OnComplete": [{"Type": "RunScript", "ScriptID": "leaves-one"}]},'
  echo '  {"ID": "flag", "Stages": [{"DialogID": "note"}], "Eligibility": {"Type": "fileExists", "Path": "/tmp/flag"}},'
  echo '  {"ID": "slow-boot", "Stages": [{"DialogID": "note"}], "Triggers": ["boot"],'
  echo '   "Eligibility": {"Type": "script", "ScriptID": "slow-condition"}}]}'
} >/etc/tallowick/managed/com.copperfen.Tallowick.json
chmod 0644 /etc/tallowick/managed/com.copperfen.Tallowick.json
tallowick reload >/dev/null 2>&1

once_rounds() {
  local round i
  for round in 1 2 3 4 5; do
    for i in $(seq 1 12); do tallowick complete "once-$i" >/dev/null 2>&1 & done
    wait
    for i in $(seq 1 12); do tallowick reset "once-$i" >/dev/null 2>&1; done
  done
}
timed "60 scripts that fail at once" once_rounds
runs=$(grep -c . /run/check/once.log 2>/dev/null)
in_units=$(grep -cx unit /run/check/once.log 2>/dev/null)
[[ $runs == 60 && $in_units == 60 ]] && pass "a script that exits 3 at once ran exactly once, in a unit of its own, 60 of 60 times" ||
  fail "60 runs of a script that exits 3 at once: $runs runs, $in_units in units of their own"
failures=$(journalctl -b --no-pager -u 'tallowick-script-*' 2>/dev/null | grep -c "Failed with result")
[[ $failures == 0 ]] && pass "a script's non-zero exit leaves no failed unit in the journal" ||
  fail "$failures script units failed in the journal"

started=$(date +%s)
timed "a script that leaves a process behind" tallowick complete leaves-one >/dev/null 2>&1
took=$(($(date +%s) - started))
until_true 600 logged "Script 'leaves-one' exited 0" && ((took < 20)) &&
  pass "a script that leaves 'sleep 1000 &' behind reports in ${took} s (its limit: 40 s)" ||
  fail "a script that leaves a process behind: ${took} s, $(grep -F "leaves-one" $log | tail -n 2)"
# The processes whose command line is "sleep 1000" (procps is not in a
# minimal root).
left() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null) == "sleep 1000 " ]] && echo "${p#/proc/}"
  done
}
until_true 600 eval '[[ -z $(left) ]]' && pass "what the script left ended with its unit" ||
  fail "what the script left still runs: $(left)"

touch /tmp/flag
tallowick trigger flag >/dev/null 2>&1
until_true 600 logged "Queued stage 0 dialog 'note' (manual)" &&
  pass "a fileExists condition on /tmp/flag holds while the file exists" ||
  fail "a fileExists condition on /tmp/flag: $(grep -F flag $log | tail -n 3)"
rm -f /tmp/flag

# A new boot (as far as the daemon knows) fires the boot trigger at start,
# whose condition's script takes 100 s: the restart returns at once all the
# same, and the daemon answers meanwhile.
rm -f /var/lib/tallowick/State/boot-session
systemctl reset-failed "$daemon" "$socket"
started=$(date +%s.%N)
systemctl restart "$daemon"
took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
scripts_running() { systemctl list-units --no-legend --plain --state=running 'tallowick-script-*' | grep -q .; }
until_true 600 scripts_running
status_out=$(timeout 5 tallowick status 2>&1)
status_rc=$?
awk -v t="$took" 'BEGIN { exit !(t < 5) }' && ((status_rc == 0)) && scripts_running &&
  pass "with a start-up condition of 100 s, systemctl restart returned in $took s and status answered while it ran" ||
  fail "with a start-up condition of 100 s: restart took $took s, status ended $status_rc ($status_out)"
systemctl stop 'tallowick-script-*' 2>/dev/null

# --- Removal ---------------------------------------------------------------
apt_step "remove" "apt removes the packages" remove tallowick tallowick-desktop
running=$(for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  case $exe in */tallowickd | */TallowickAgent | */tallowick-https | */tallowick-run | */tallowick-preview | */Tallowick) echo "$exe" ;; esac
done)
[[ -z $running ]] && pass "nothing of the packages runs after removal" || fail "still running: $running"
[[ ! -e /usr/sbin/tallowickd && ! -e /etc/systemd/system/multi-user.target.wants/$daemon &&
   ! -e /etc/systemd/system/sockets.target.wants/$socket ]] &&
  pass "removal took the programs and the units' links" || fail "removal left the programs or the units' links"
[[ $(systemctl is-active "$socket") != active ]] && pass "the socket stopped with the removal" ||
  fail "the socket still listens after removal"
[[ -f /var/lib/tallowick/State/upgrade-witness ]] && pass "removal kept the daemon's data for a later purge" ||
  fail "removal took the daemon's data"

# --- Purge -----------------------------------------------------------------
# What the check itself wrote goes first: purge leaves an administrator's
# own files, and the folders that hold them, where they are.
rm -f /etc/tallowick/managed/com.copperfen.Tallowick.json
rm -rf /usr/local/libexec/check
rmdir --ignore-fail-on-non-empty /usr/local/libexec
apt_step "purge" "apt purges the packages" purge tallowick tallowick-desktop
tree >/tmp/tree.after
# apt's and dpkg's own records change with every operation; so does
# systemd's record of what ran.
own='/var/log/(apt/|dpkg\.log|alternatives\.log)|/var/lib/dpkg/(status-old|diversions-old|statoverride-old|triggers/|info/format)|/var/cache/(apt/|debconf/[^ ]*-old)|/var/lib/apt/|/etc/(passwd|group|shadow|gshadow)- |/var/lib/systemd/deb-systemd-'
diff /tmp/tree.before /tmp/tree.after | grep '^[<>] ' >/tmp/tree.diff || true
# "< path ..." was there before and is gone, "> path ..." is new.
grep -Ev "^[<>] ($own)" /tmp/tree.diff >/tmp/tree.left || true
if [[ ! -s /tmp/tree.left ]]; then
  pass "purge left the tree as it was before the installation (apart from apt's, dpkg's and systemd's records)"
else
  echo "differences of the tree (< before only, > after purge only):"
  cat /tmp/tree.left
  fail "purge left the tree changed"
fi
echo "INFO apt's, dpkg's and systemd's own records that differ: $(grep -E "^[<>] ($own)" /tmp/tree.diff | cut -d' ' -f2 | sort -u |
  tr '\n' ' ')"
getent passwd tallowick-https >/dev/null &&
  echo "INFO the system user tallowick-https stays after purge, as Debian leaves system users"

# --- Re-installation -------------------------------------------------------
# shellcheck disable=SC2046 # the packages' paths
if timed "re-install" apt_get install $(debs_of "$VERSION") >/tmp/apt.log 2>&1 && tallowick status >/dev/null 2>&1 &&
   [[ $(systemctl is-active "$daemon") == active ]]; then
  pass "the packages install again after purge, and the daemon answers"
else
  tail -n 30 /tmp/apt.log
  fail "the re-installation"
fi

if [[ ${DESKTOP:-0} == 1 ]]; then
  # shellcheck source=tests/packaging/desktop-check.sh
  source /check/desktop-check.sh
  desktop_check
fi
finish
