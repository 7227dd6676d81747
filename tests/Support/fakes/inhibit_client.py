#!/usr/bin/python3
"""Takes inhibitions through org.freedesktop.ScreenSaver, as a video player
or a browser playing a video does.

Usage: inhibit_client.py BUS_ADDRESS APPLICATION_NAME

Prints "ready" once connected. Commands arrive on standard input, one a
line, and each is answered with one line:
  inhibit    -> the cookie the service gave
  uninhibit  -> "ok" (the latest cookie is released)
("error: ..." when the call failed). At the end of its input the program
ends, and its connection, which holds the inhibitions, with it.
"""

import sys

import dbus

SERVICE = "org.freedesktop.ScreenSaver"
PATH = "/org/freedesktop/ScreenSaver"


def main():
    address, application = sys.argv[1:3]
    bus = dbus.bus.BusConnection(address)
    cookies = []
    print("ready", flush=True)
    for line in sys.stdin:
        command = line.strip()
        try:
            if command == "inhibit":
                cookie = bus.call_blocking(SERVICE, PATH, SERVICE, "Inhibit", "ss", (application, "Playing"))
                cookies.append(int(cookie))
                print(int(cookie), flush=True)
            elif command == "uninhibit":
                bus.call_blocking(SERVICE, PATH, SERVICE, "UnInhibit", "u", (cookies.pop(),))
                print("ok", flush=True)
            else:
                print("error: unknown command", flush=True)
        except Exception as error:  # the test reads the reason
            print("error: %s" % error, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
