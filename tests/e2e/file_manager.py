"""A file manager for the e2e suites that only writes down what it is asked: it owns
org.freedesktop.FileManager1 on the session bus and appends each call, as one JSON line
{"method": ..., "args": [...]}, to the file named on its command line. Prints "ready" once it owns
the name."""

from __future__ import annotations

import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"
INTERFACE = f"""<node><interface name="{NAME}">
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


def main() -> int:
    record = open(sys.argv[1], "a", encoding="utf-8")
    interface = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]

    def on_call(connection, sender, path, iface, method, parameters, invocation):
        record.write(json.dumps({"method": method, "args": parameters.unpack()}) + "\n")
        record.flush()
        invocation.return_value(None)

    def on_bus(connection, name):
        connection.register_object(PATH, interface, on_call, None, None)

    def on_name(connection, name):
        print("ready", flush=True)

    def on_lost(connection, name):
        sys.exit(1)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
