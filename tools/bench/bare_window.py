#!/usr/bin/python3
"""The baseline for the start-up benchmark: a bare GTK 3 window with one WebKitGTK 4.1 view,
1440x900 and centred, loading a page from a file. Software rendering as the shell picks it on a
machine without a GPU (hardware acceleration "never"), so both paint the same way.

    bare_window.py PAGE.html
"""
import sys
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

window = Gtk.Window(title="bare WebKitGTK window")
window.set_default_size(1440, 900)
window.set_position(Gtk.WindowPosition.CENTER)
view = WebKit2.WebView()
view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
view.load_uri(Path(sys.argv[1]).resolve().as_uri())
window.add(view)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
