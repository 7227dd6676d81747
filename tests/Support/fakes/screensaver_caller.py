#!/usr/bin/python3
"""Sends org.freedesktop.ScreenSaver calls to any name, as a program of the
session can: to the service by its well-known name or its unique name, or to
another name that offers the same interface.

Usage: screensaver_caller.py BUS_ADDRESS

Prints "ready" once connected. Commands arrive on standard input, one a
line, and each is answered with one line:
  name                          -> this connection's unique name
  inhibit DEST APPLICATION...   -> the cookie DEST gave
  uninhibit DEST COOKIE         -> "ok"
  send DEST APPLICATION COUNT   -> "sent" once COUNT Inhibit calls are out;
                                   their answers are never read
DEST is a bus name, or "owner" for the unique name that owns
org.freedesktop.ScreenSaver now. A call that fails answers "error: " and the
D-Bus error name. At the end of its input the program ends, and its
connection with it.
"""

import sys

import dbus
import dbus.lowlevel

SERVICE = "org.freedesktop.ScreenSaver"
PATH = "/org/freedesktop/ScreenSaver"


def destination(bus, name):
    if name == "owner":
        return str(bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetNameOwner", "s", (SERVICE,)))
    return name


def answer(bus, line):
    words = line.split()
    command = words[0] if words else ""
    if command == "name":
        return bus.get_unique_name()
    if command == "inhibit" and len(words) >= 3:
        cookie = bus.call_blocking(destination(bus, words[1]), PATH, SERVICE, "Inhibit", "ss",
                                   (" ".join(words[2:]), "Playing"))
        return str(int(cookie))
    if command == "uninhibit" and len(words) == 3:
        bus.call_blocking(destination(bus, words[1]), PATH, SERVICE, "UnInhibit", "u", (int(words[2]),))
        return "ok"
    if command == "send" and len(words) == 4:
        target = destination(bus, words[1])
        for _ in range(int(words[3])):
            call = dbus.lowlevel.MethodCallMessage(target, PATH, SERVICE, "Inhibit")
            call.append(words[2], "Playing", signature="ss")
            bus.send_message(call)
        bus.flush()
        return "sent"
    return "error: unknown command"


def main():
    bus = dbus.bus.BusConnection(sys.argv[1])
    print("ready", flush=True)
    for line in sys.stdin:
        try:
            print(answer(bus, line), flush=True)
        except dbus.exceptions.DBusException as error:  # the test reads the name
            print("error: %s" % error.get_dbus_name(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
