#!/usr/bin/python3
"""A stand-in for systemd's manager on a private bus, for the daemon's
transient units: it starts each unit's command as a child of its own (so
the unit outlives whoever asked for it, as under systemd), reports the end
of the start job, and answers for the unit's first process until it ends.

Usage: systemd_fake.py BUS_ADDRESS UNIT_LOG

What it serves, on /org/freedesktop/systemd1, interface
org.freedesktop.systemd1.Manager:
  Subscribe()
  StartTransientUnit(s name, s mode, a(sv) properties, a(sa(sv)) aux) -> o job
      The command of the ExecStart property runs in the WorkingDirectory
      with an environment of PATH alone; the job's end (JobRemoved, "done")
      follows the reply. Each start is appended to UNIT_LOG as one JSON line
      {"name", "properties"} (the properties as JSON).
and for every unit path below /org/freedesktop/systemd1/unit,
org.freedesktop.DBus.Properties.Get of the Service's MainPID (0 once the
command has ended, or for a unit it never started) and of the Unit's Job
((0, "/"): no job is ever under way).

It prints "ready" once it owns its name. Commands arrive on standard input,
one JSON object a line, each answered "ok":
  {"failNextStart": "failed"}   the next start job ends with that result,
                                and nothing runs
  {"failNextStart": "failed", "afterRunning": true}
                                the next unit runs, and its start job ends
                                with that result once its command has ended
                                (systemd's job of a program that ends
                                within moments of its start)
  {"signal": [unit, number]}    sends the signal to the unit's command and
                                everything it started, as systemd stops a
                                unit's control group
On SIGTERM it kills what every unit still runs, then ends.
"""

import json
import os
import select
import signal
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
UNIT_PREFIX = "/org/freedesktop/systemd1/unit"


def plain(value):
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return str(value)


def unit_path(name):
    """The object path systemd gives a unit (sd_bus_path_encode)."""
    escaped = "".join(c if c.isalnum() and c.isascii() else "_%02x" % ord(c) for c in name)
    return UNIT_PREFIX + "/" + escaped


def parent_of(pid):
    """The parent's pid as /proc says now; None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def running(pidfd):
    """Whether the process of a pidfd has not ended."""
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    return not poller.poll(0)


def descendants(root_pidfd, root):
    """Pidfds of the process `root` (given by its pidfd) and of every process
    below it. Each is opened before its parent is checked, and a parent's
    children are only taken while the parent still runs, so a number that
    has passed to another process is never among them."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = parent_of(int(entry))
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    found, pending = [], [(os.dup(root_pidfd), root)]
    while pending:
        pidfd, pid = pending.pop()
        found.append(pidfd)
        for child in children.get(pid, []):
            try:
                child_pidfd = os.pidfd_open(child)
            except OSError:
                continue
            if parent_of(child) == pid and running(pidfd):
                pending.append((child_pidfd, child))
            else:
                os.close(child_pidfd)
    return found


class Manager(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, "/org/freedesktop/systemd1")
        self.log_path = log_path
        self.units = {}        # name -> (Popen, pidfd), while its command runs
        self.jobs = 0
        self.fail_next = None
        self.fail_after_running = False

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Subscribe(self):
        pass

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, job_id, job, unit, result):
        pass

    @dbus.service.method(MANAGER, in_signature="ssa(sv)a(sa(sv))", out_signature="o")
    def StartTransientUnit(self, name, mode, properties, aux):
        props = {str(k): plain(v) for k, v in properties}
        with open(self.log_path, "a") as log:
            log.write(json.dumps({"name": str(name), "properties": props}) + "\n")
        self.jobs += 1
        job = dbus.ObjectPath("/org/freedesktop/systemd1/job/%d" % self.jobs)
        result = "done"
        fail_after_running = self.fail_next and self.fail_after_running
        if self.fail_next and not fail_after_running:
            result, self.fail_next = self.fail_next, None
        elif str(name) in self.units:
            raise dbus.exceptions.DBusException("Unit %s already exists." % name,
                                                name="org.freedesktop.systemd1.UnitExists")
        else:
            command = props["ExecStart"][0][1]
            process = subprocess.Popen(command, cwd=props.get("WorkingDirectory", "/"),
                                       env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                                       stdin=subprocess.DEVNULL)
            # Opened before anyone can reap it, so that it is signalled
            # through this and never by a number another process took.
            self.units[str(name)] = (process, os.pidfd_open(process.pid))
            job_id = self.jobs
            if fail_after_running:
                result, self.fail_next, self.fail_after_running = self.fail_next, None, False

            def ended(pid, status, unit=str(name)):
                self.forget(unit)
                if fail_after_running:
                    self.JobRemoved(dbus.UInt32(job_id), job, name, result)

            GLib.child_watch_add(process.pid, ended)
            if fail_after_running:
                return job
        GLib.idle_add(lambda job_id=self.jobs: self.JobRemoved(dbus.UInt32(job_id), job, name, result) and False)
        return job

    def forget(self, name):
        unit = self.units.pop(name, None)
        if unit:
            os.close(unit[1])

    def main_pid(self, path):
        for name, (process, _) in self.units.items():
            if unit_path(name) == path:
                return process.pid
        return 0

    def signal_unit(self, name, number):
        unit = self.units.get(name)
        if unit:
            process, pidfd = unit
            for found in descendants(pidfd, process.pid):
                try:
                    signal.pidfd_send_signal(found, number)
                except OSError:
                    pass
                os.close(found)

    def end_all(self):
        for name in list(self.units):
            self.signal_unit(name, signal.SIGKILL)


class Units(dbus.service.FallbackObject):
    """Every unit's object, answering Properties.Get."""

    def __init__(self, bus, manager):
        super().__init__(bus, UNIT_PREFIX)
        self.manager = manager

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v",
                         rel_path_keyword="rel_path")
    def Get(self, interface, name, rel_path=None):
        path = UNIT_PREFIX + rel_path
        if name == "MainPID":
            return dbus.UInt32(self.manager.main_pid(path))
        if name == "Job":
            return dbus.Struct((dbus.UInt32(0), dbus.ObjectPath("/")), signature="uo")
        raise dbus.exceptions.DBusException("Unknown property " + name,
                                            name="org.freedesktop.DBus.Error.UnknownProperty")


def main():
    address, log_path = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    manager = Manager(bus, log_path)
    Units(bus, manager)
    bus.request_name("org.freedesktop.systemd1", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    loop = GLib.MainLoop()

    def terminate():
        manager.end_all()
        loop.quit()
        return False

    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, terminate)

    def command(channel, condition):
        line = sys.stdin.readline()
        if not line:
            return terminate()
        request = json.loads(line)
        if "failNextStart" in request:
            manager.fail_next = request["failNextStart"]
            manager.fail_after_running = bool(request.get("afterRunning"))
        elif "signal" in request:
            unit, number = request["signal"]
            manager.signal_unit(unit, number)
        print("ok", flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
