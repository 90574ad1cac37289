#!/usr/bin/env python3
"""Checks that every #include in src/ and platform/ points down the layers.

The shell's folders, lowest first (a folder includes only itself and the folders below it;
console and titlebar stand side by side):
  config < app < desktop < console, titlebar < update < shell
The framework: its interface at the top of platform/ < platform/core < platform/gtk, platform/mock
(the two backends never include each other). Nothing in platform/ includes the shell, and the
shell includes only the framework's interface: no platform/core, no backend, and no GTK, GLib,
WebKit, libsoup or POSIX header of its own. Quoted includes are written from the tree's root
("src/app/text.hpp"); a relative one ("../shell/setup.hpp") is a fault of its own.

Usage: lint_includes.py [ROOT]; prints one line per fault and exits 1 when there is any.
"""
import pathlib
import re
import sys

SHELL_RANKS = {"config": 0, "app": 1, "desktop": 2, "console": 3, "titlebar": 3, "update": 4, "shell": 5}
PLATFORM_ALLOWED = {
    "": {""},
    "core": {"", "core"},
    "gtk": {"", "core", "gtk"},
    "mock": {"", "core", "mock"},
}
# Headers of the GUI stack and of the operating system that only the framework may use.
SYSTEM_ONLY_IN_PLATFORM = re.compile(
    r"^(gtk|gdk|gdk-pixbuf|glib|gio|gobject|webkit2?|webkitgtk|jsc|JavaScriptCore|libsoup|pango|cairo"
    r"|sys|netinet|arpa|net)/"
    r"|^(glib|glib-object|glib-unix|gio|gtk|webkit2|libsoup)[^/]*\.h$"
    r"|^(unistd|pthread|fcntl|dlfcn|poll|pwd|grp|signal|spawn|dirent|termios|semaphore|sched|syslog"
    r"|netdb|ifaddrs|libgen|fnmatch|glob|regex|strings|wordexp|utime|aio|mqueue)\.h$"
)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def platform_part(path):
    """'' for the interface headers at the top of platform/, else the sub-folder."""
    parts = path.parts
    return parts[1] if len(parts) > 2 else ""


def check_file(root, path):
    rel = path.relative_to(root)
    top = rel.parts[0]
    faults = []
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        kind, target = match.groups()
        where = f"{rel}:{number}: "
        if kind == "<":
            if top == "src" and SYSTEM_ONLY_IN_PLATFORM.search(target):
                faults.append(where + f"<{target}> belongs behind the framework (platform/)")
            continue
        target_parts = pathlib.PurePosixPath(target).parts
        if any(part in (".", "..") for part in target.split("/")):
            # "../shell/setup.hpp" would reach any folder past the checks below.
            faults.append(where + f'"{target}": includes are written from the tree\'s root, never relative')
            continue
        if not target_parts or target_parts[0] not in ("src", "platform", "tests"):
            continue  # a generated header beside the including target
        if target_parts[0] == "tests":
            faults.append(where + f'"{target}": product code includes no test header')
        elif top == "platform":
            if target_parts[0] == "src":
                faults.append(where + f'"{target}": the framework includes nothing of the shell')
                continue
            own = platform_part(rel)
            other = target_parts[1] if len(target_parts) > 2 else ""
            if other not in PLATFORM_ALLOWED.get(own, set()):
                faults.append(where + f'"{target}": platform/{own or "*.hpp"} may not include platform/{other}')
        elif top == "src":
            if target_parts[0] == "platform":
                if len(target_parts) > 2:
                    faults.append(where + f'"{target}": the shell uses only the framework\'s interface')
                continue
            own = rel.parts[1] if len(rel.parts) > 2 else None
            other = target_parts[1] if len(target_parts) > 2 else None
            if own not in SHELL_RANKS or other not in SHELL_RANKS:
                faults.append(where + f'"{target}": folder not in the layer order')
            elif other != own and SHELL_RANKS[other] >= SHELL_RANKS[own]:
                faults.append(where + f'"{target}": src/{own} may not include src/{other} (not below it)')
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    for top in ("src", "platform"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix in (".hpp", ".cpp", ".h", ".in") and path.is_file():
                faults += check_file(root, path)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
