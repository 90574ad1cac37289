"""A scripted notification server for the e2e suites, for what dunst cannot be made to do: it
owns org.freedesktop.Notifications on the session bus it is started on, takes every
notification (showing nothing), and reports clicks as servers that broadcast them do, to the
whole bus, for any id it is told, one it gave out long ago included.

    python3 notification_server.py [FIRST_ID]

Standard output, one line per event: "ready" once the name is owned, then
"notify ID ACTIONS" per notification (ACTIONS: its action keys joined by commas, "-" for none).
Standard input, one command per line: "click ID" emits ActionInvoked(ID, "default") to
everyone, "close ID" emits NotificationClosed(ID, 2). Ids count up from FIRST_ID (default 1).
"""

from __future__ import annotations

import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""

next_id = int(sys.argv[1]) if len(sys.argv) > 1 else 1
connection: Gio.DBusConnection | None = None
loop = GLib.MainLoop()


def say(line: str) -> None:
    print(line, flush=True)


def on_call(bus, sender, path, interface, method, params, invocation):
    global next_id
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body", "body-markup"],)))
    elif method == "Notify":
        actions = params.unpack()[5]
        given = next_id
        next_id += 1
        say(f"notify {given} {','.join(actions[0::2]) or '-'}")
        invocation.return_value(GLib.Variant("(u)", (given,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("scripted", "kv-e2e", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_command(source, condition) -> bool:
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if len(words) == 2 and words[1].isdigit() and connection is not None:
        if words[0] == "click":
            connection.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (int(words[1]), "default")))
            connection.flush_sync(None)
            say(f"clicked {words[1]}")
        elif words[0] == "close":
            connection.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (int(words[1]), 2)))
            connection.flush_sync(None)
            say(f"closed {words[1]}")
    return True


def on_bus(bus, name):
    global connection
    connection = bus
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, on_call, None, None)


def main() -> None:
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda bus, name: say("ready"), lambda bus, name: loop.quit())
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_command)
    loop.run()


if __name__ == "__main__":
    main()
