#!/usr/bin/env python3
"""A stand-in for the PackageKit daemon on a private bus that plays the system bus.

Owns org.freedesktop.PackageKit and answers CreateTransaction with a transaction object whose
InstallFiles writes down what it was handed (flags, paths, the files' SHA-256, size and mode,
the hints set before), then reports progress through PropertiesChanged (Status, Percentage)
for a few seconds, so the caller's progress window can be seen, and finishes with success or,
with --fail, with an ErrorCode first. Nothing is installed.

    packagekit_standin.py --record FILE [--fail TEXT] [--seconds N]

Prints "packagekit ready" once the name is owned.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.PackageKit"
MANAGER_XML = """
<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction"><arg type="o" name="object_path" direction="out"/></method>
  </interface>
</node>"""
TRANSACTION_XML = """
<node>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <method name="SetHints"><arg type="as" name="hints" direction="in"/></method>
    <method name="InstallFiles">
      <arg type="t" name="transaction_flags" direction="in"/>
      <arg type="as" name="full_paths" direction="in"/>
    </method>
    <signal name="ErrorCode"><arg type="u" name="code"/><arg type="s" name="details"/></signal>
    <signal name="Finished"><arg type="u" name="exit"/><arg type="u" name="runtime"/></signal>
  </interface>
</node>"""
STATUS_INSTALL = 9
EXIT_SUCCESS, EXIT_FAILED = 1, 2
ERROR_PACKAGE_FAILED = 31


def describe(path: str) -> dict:
    entry = {"path": path}
    try:
        info = os.stat(path, follow_symlinks=False)
        with open(path, "rb") as f:
            entry.update(sha256=hashlib.sha256(f.read()).hexdigest(), size=info.st_size,
                         mode=oct(info.st_mode & 0o777),
                         folder_mode=oct(os.stat(os.path.dirname(path)).st_mode & 0o777))
    except OSError as e:
        entry["error"] = str(e)
    return entry


class Daemon:
    def __init__(self, args) -> None:
        self.args = args
        self.count = 0
        self.manager_info = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML).interfaces[0]
        self.transaction_info = Gio.DBusNodeInfo.new_for_xml(TRANSACTION_XML).interfaces[0]
        self.hints: dict[str, list[str]] = {}

    def record(self, entry: dict) -> None:
        with open(self.args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def on_bus(self, connection: Gio.DBusConnection, _name: str) -> None:
        self.connection = connection
        connection.register_object("/org/freedesktop/PackageKit", self.manager_info, self.on_manager_call)

    def on_name(self, _connection, _name) -> None:
        print("packagekit ready", flush=True)

    def on_manager_call(self, connection, sender, path, interface, method, params, invocation) -> None:
        self.count += 1
        tid = f"/{self.count}_standin"
        connection.register_object(tid, self.transaction_info, self.on_transaction_call)
        invocation.return_value(GLib.Variant("(o)", (tid,)))

    def on_transaction_call(self, connection, sender, path, interface, method, params, invocation) -> None:
        if method == "SetHints":
            self.hints[path] = list(params.unpack()[0])
            invocation.return_value(None)
            return
        flags, paths = params.unpack()
        self.record({"transaction": path, "sender": sender, "flags": flags, "hints": self.hints.get(path, []),
                     "interactive": bool(invocation.get_message().get_flags()
                                         & Gio.DBusMessageFlags.ALLOW_INTERACTIVE_AUTHORIZATION),
                     "files": [describe(p) for p in paths]})
        invocation.return_value(None)
        self.progress(connection, path, 0)

    def progress(self, connection, path: str, step: int) -> None:
        steps = max(int(self.args.seconds * 4), 1)
        if step == 0:
            self.changed(connection, path, {"Status": GLib.Variant("u", STATUS_INSTALL)})
        if step <= steps:
            self.changed(connection, path, {"Percentage": GLib.Variant("u", step * 100 // steps)})
            GLib.timeout_add(250, lambda: self.progress(connection, path, step + 1) and False)
            return
        if self.args.fail:
            connection.emit_signal(None, path, "org.freedesktop.PackageKit.Transaction", "ErrorCode",
                                   GLib.Variant("(us)", (ERROR_PACKAGE_FAILED, self.args.fail)))
        connection.emit_signal(None, path, "org.freedesktop.PackageKit.Transaction", "Finished",
                               GLib.Variant("(uu)", (EXIT_FAILED if self.args.fail else EXIT_SUCCESS, 1000)))

    @staticmethod
    def changed(connection, path: str, values: dict) -> None:
        connection.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                               GLib.Variant("(sa{sv}as)", ("org.freedesktop.PackageKit.Transaction", values, [])))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--record", required=True, help="JSON lines: one per InstallFiles call")
    ap.add_argument("--fail", help="finish with this error text instead of success")
    ap.add_argument("--seconds", type=float, default=3.0, help="how long the progress runs")
    args = ap.parse_args()
    daemon = Daemon(args)
    address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    if not address:
        print("packagekit: DBUS_SYSTEM_BUS_ADDRESS is not set", file=sys.stderr)
        return 2
    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    daemon.on_bus(connection, NAME)
    Gio.bus_own_name_on_connection(connection, NAME, Gio.BusNameOwnerFlags.NONE, daemon.on_name, None)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
