#!/usr/bin/python3
"""A D-Bus service that answers as a description says and records every call.

Usage: dbus_fake.py BUS_ADDRESS DESCRIPTION.json CALL_LOG

The description (JSON):
  {"names": ["org.gnome.SessionManager"],
   "methods": {"/path interface.Member": {"signature": "s", "reply": ["text"]}
               or {"error": ["org.example.Error", "message"]}
               or {"cases": [{"args": [...], "signature": ..., "reply": ...}], "error": ...}
               or {"hold": true} (answered later by a "release" command; also
                                  "/path org.freedesktop.DBus.Properties.Get")},
   "properties": {"/path interface": {"Name": {"signature": "b", "value": true}}},
   "silent": true}

A silent service owns its names and answers nothing at all, as a service
that hangs does: every call is recorded and held. Otherwise methods not
described answer UnknownMethod; properties answer through
org.freedesktop.DBus.Properties (Get, GetAll, Set). A value written
{"$v": [signature, value]} is a variant holding that value; variants nest.

Every incoming method call is appended to CALL_LOG as one JSON line
{"path", "interface", "member", "args"} before it is answered. The service
prints "ready" once it owns its names. Commands arrive on standard input, one
JSON object a line, and each is answered with "ok" (or "error: ..."); a
signal is answered once the bus has passed it on:
  {"signal": {"path", "interface", "member", "signature", "args"}}
  {"set": {"path", "interface", "name", "value"}}   (emits PropertiesChanged)
  {"method": {"key": "/path interface.Member", "reply": {...}}}
  {"release": {"key": "/path interface.Member", "reply": {...}}}
      (answers the oldest held call of that method as the reply describes)
"""

import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

BASIC = {
    "b": dbus.Boolean, "y": dbus.Byte, "n": dbus.Int16, "q": dbus.UInt16, "i": dbus.Int32,
    "u": dbus.UInt32, "x": dbus.Int64, "t": dbus.UInt64, "d": dbus.Double, "s": dbus.String,
    "o": dbus.ObjectPath, "g": dbus.Signature,
}


def split_signature(sig):
    """The complete types of a signature, in order."""
    return [str(t) for t in dbus.Signature(sig)]


def typed(sig, value, level=0):
    """value as the dbus-python type of the complete type sig."""
    if sig == "v":
        if isinstance(value, dict) and "$v" in value:
            inner_sig, inner = value["$v"]
            return typed(inner_sig, inner, level + 1)
        raise ValueError("a variant needs {\"$v\": [signature, value]}")
    if sig in BASIC:
        return BASIC[sig](value, variant_level=level) if level else BASIC[sig](value)
    if sig.startswith("a{"):
        key_sig, value_sig = split_signature(sig[2:-1])
        return dbus.Dictionary({typed(key_sig, k): typed(value_sig, v) for k, v in value.items()},
                               signature=key_sig + value_sig, variant_level=level)
    if sig.startswith("a"):
        element = sig[1:]
        return dbus.Array([typed(element, v) for v in value], signature=element, variant_level=level)
    if sig.startswith("("):
        members = split_signature(sig[1:-1])
        return dbus.Struct([typed(s, v) for s, v in zip(members, value)], signature=sig[1:-1],
                           variant_level=level)
    raise ValueError("unsupported signature " + sig)


def plain(value):
    """A dbus-python value as JSON."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        if isinstance(value, dbus.Array) and value.signature == "y":
            return bytes(value).decode("utf-8", "replace")
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64,
                          dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return str(value)


class Fake:
    def __init__(self, bus, description, log_path):
        self.bus = bus
        self.methods = description.get("methods", {})
        self.properties = description.get("properties", {})
        self.log = open(log_path, "a", encoding="utf-8")
        self.silent = description.get("silent", False)
        self.held = {}  # method key -> calls waiting for a "release"

    def record(self, message):
        entry = {"path": message.get_path(), "interface": message.get_interface(),
                 "member": message.get_member(), "args": [plain(a) for a in message.get_args_list()]}
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def reply(self, message, description):
        if "error" in description:
            name, text = description["error"]
            self.bus.send_message(dbus.lowlevel.ErrorMessage(message, name, text))
            return
        answer = dbus.lowlevel.MethodReturnMessage(message)
        signature = description.get("signature", "")
        values = description.get("reply", [])
        if signature:
            answer.append(*[typed(s, v) for s, v in zip(split_signature(signature), values)],
                          signature=signature)
        self.bus.send_message(answer)

    def property_value(self, path, interface, name):
        spec = self.properties.get(path + " " + interface, {}).get(name)
        if spec is None:
            return None
        return typed(spec["signature"], spec["value"], 1)

    def properties_call(self, message):
        member = message.get_member()
        args = message.get_args_list()
        path = message.get_path()
        if member == "Get":
            value = self.property_value(path, str(args[0]), str(args[1]))
            if value is None:
                return {"error": ["org.freedesktop.DBus.Error.UnknownProperty", "no such property"]}
            answer = dbus.lowlevel.MethodReturnMessage(message)
            answer.append(value, signature="v")
            self.bus.send_message(answer)
            return None
        if member == "GetAll":
            interface = str(args[0])
            names = self.properties.get(path + " " + interface, {})
            answer = dbus.lowlevel.MethodReturnMessage(message)
            answer.append(dbus.Dictionary({n: self.property_value(path, interface, n) for n in names},
                                          signature="sv"), signature="a{sv}")
            self.bus.send_message(answer)
            return None
        if member == "Set":
            self.set_property(path, str(args[0]), str(args[1]), plain(args[2]))
            return {}
        return {"error": ["org.freedesktop.DBus.Error.UnknownMethod", "no such method"]}

    def set_property(self, path, interface, name, value):
        spec = self.properties.setdefault(path + " " + interface, {}).setdefault(name, {"signature": "s"})
        spec["value"] = value
        signal = dbus.lowlevel.SignalMessage(path, "org.freedesktop.DBus.Properties", "PropertiesChanged")
        signal.append(interface, dbus.Dictionary({name: typed(spec["signature"], value, 1)}, signature="sv"),
                      dbus.Array([], signature="s"), signature="sa{sv}as")
        self.bus.send_message(signal)

    def filter(self, bus, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        key = "%s %s.%s" % (message.get_path(), message.get_interface(), message.get_member())
        if self.silent:
            self.record(message)
            self.held.setdefault(key, []).append(message)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        if message.get_interface() == "org.freedesktop.DBus.Introspectable":
            answer = dbus.lowlevel.MethodReturnMessage(message)
            answer.append("<node/>", signature="s")
            self.bus.send_message(answer)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        self.record(message)
        held = self.methods.get(key, {}).get("hold")
        if message.get_interface() == "org.freedesktop.DBus.Properties" and not held:
            description = self.properties_call(message)
            if description is not None:
                self.reply(message, description)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        description = self.methods.get(key)
        if description is not None and "cases" in description:
            # The first case whose arguments match, else the method's own reply.
            args = [plain(a) for a in message.get_args_list()]
            description = next((c for c in description["cases"] if c.get("args") == args),
                               {k: v for k, v in description.items() if k != "cases"})
        if description is None:
            description = {"error": ["org.freedesktop.DBus.Error.UnknownMethod", "no method " + key]}
        if description.get("hold"):
            self.held.setdefault(key, []).append(message)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        self.reply(message, description)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def command(self, line):
        command = json.loads(line)
        if "signal" in command:
            s = command["signal"]
            signal = dbus.lowlevel.SignalMessage(s["path"], s["interface"], s["member"])
            signature = s.get("signature", "")
            if signature:
                signal.append(*[typed(t, v) for t, v in zip(split_signature(signature), s.get("args", []))],
                              signature=signature)
            self.bus.send_message(signal)
        elif "set" in command:
            s = command["set"]
            self.set_property(s["path"], s["interface"], s["name"], s["value"])
        elif "method" in command:
            self.methods[command["method"]["key"]] = command["method"]["reply"]
        elif "release" in command:
            waiting = self.held.get(command["release"]["key"], [])
            if not waiting:
                raise ValueError("no held call of " + command["release"]["key"])
            self.reply(waiting.pop(0), command["release"]["reply"])
        else:
            raise ValueError("unknown command")
        self.bus.flush()
        if "signal" in command or "set" in command:
            # The bus handles one connection's messages in order: once it has
            # answered this, it has passed the signal on, so a signal another
            # connection sends after this command reaches listeners after it.
            self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetId", "", [])


def main():
    address, description_path, log_path = sys.argv[1:4]
    with open(description_path, encoding="utf-8") as f:
        description = json.load(f)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    fake = Fake(bus, description, log_path)
    bus.add_message_filter(fake.filter)
    for name in description.get("names", []):
        result = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if result != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            print("error: cannot own " + name, flush=True)
            return 1
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            fake.command(line)
            print("ok", flush=True)
        except Exception as error:  # the test reads the reason
            print("error: %s" % error, flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
