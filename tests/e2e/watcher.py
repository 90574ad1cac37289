"""A scripted StatusNotifierWatcher for the e2e suites: it owns org.kde.StatusNotifierWatcher on
the session bus, accepts (or, with --refuse, refuses) every item that registers, prints one line
per event on its standard output and leaves the bus when it is terminated. It shows nothing: the
cases that need a tray on screen use xfce4-panel's.

    python3 watcher.py [--refuse]

Lines: "ready" once the name is owned, "registered SERVICE" and "refused SERVICE" per call.
"""

from __future__ import annotations

import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

refuse = "--refuse" in sys.argv[1:]
items: list[str] = []
loop = GLib.MainLoop()


def say(line: str) -> None:
    print(line, flush=True)


def on_call(bus, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if refuse:
            say(f"refused {service}")
            invocation.return_dbus_error("org.kde.StatusNotifierWatcher.Error.Refused", "refused by the test")
            return
        full = service if not service.startswith("/") else sender + service
        if full not in items:
            items.append(full)
        say(f"registered {full}")
        invocation.return_value(None)
        bus.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (full,)))
    else:
        invocation.return_value(None)


def on_get(bus, sender, path, interface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(bus, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object(PATH, node.interfaces[0], on_call, on_get, None)


def main() -> int:
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus,
                     lambda bus, name: say("ready"), lambda bus, name: (say("lost"), loop.quit()))
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), False)[1])
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
