#!/usr/bin/env python3
"""The include roots against a build tree: each layer's own compile command (from the build's
compile database) finds what that layer may include and nothing of the layers above it.

    tools/include_roots_test.py BUILD_DIR
"""
import json
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import unittest

BUILD = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev").resolve()


def command_for(source_suffix: str) -> list[str]:
    """The compile command of the first file of the build that ends with `source_suffix`."""
    for entry in json.loads((BUILD / "compile_commands.json").read_text()):
        if entry["file"].endswith(source_suffix):
            return shlex.split(entry["command"]), entry["directory"]
    raise AssertionError(f"no compile command for {source_suffix}")


def finds(source_suffix: str, header: str) -> bool:
    """Whether `header` is found when included from a file compiled as `source_suffix` is."""
    argv, directory = command_for(source_suffix)
    # The flags up to the output and the source: only the preprocessor runs on a probe file that
    # sits outside the source tree, so nothing beside it can be found either.
    flags = []
    skip = False
    for arg in argv[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-MD", "-MMD"):
            continue
        flags.append(arg)
    with tempfile.TemporaryDirectory() as folder:
        probe = pathlib.Path(folder, "probe.cpp")
        probe.write_text(f'#include "{header}"\n')
        done = subprocess.run([argv[0], *flags, "-E", "-o", os.devnull, str(probe)], cwd=directory,
                              capture_output=True, text=True)
        return done.returncode == 0


class IncludeRoots(unittest.TestCase):
    def test_each_layer_finds_its_own_and_lower_layers_and_nothing_above(self):
        cases = [
            # (a file of the layer, a header, found)
            ("platform/core/app.cpp", "platform/core/folders.hpp", True),
            ("platform/core/app.cpp", "platform/app.hpp", True),
            ("platform/core/app.cpp", "src/app/state.hpp", False),
            ("platform/core/app.cpp", "tests/unit/mock_app.hpp", False),
            ("platform/gtk/backend.cpp", "platform/gtk/glib_util.hpp", True),
            ("platform/gtk/backend.cpp", "src/config/config.hpp", False),
            ("src/config/config.cpp", "config/build_settings.hpp", True),  # generated
            ("src/config/config.cpp", "src/app/state.hpp", False),
            ("src/app/window.cpp", "src/app/state.hpp", True),
            ("src/app/window.cpp", "src/config/config.hpp", True),
            ("src/app/window.cpp", "platform/app.hpp", True),
            ("src/app/window.cpp", "platform/core/folders.hpp", False),
            ("src/app/window.cpp", "platform/mock/mock_backend.hpp", False),
            ("src/app/window.cpp", "src/desktop/state.hpp", False),
            ("src/app/window.cpp", "src/shell/setup.hpp", False),
            ("src/console/webview.cpp", "src/desktop/state.hpp", True),
            ("src/console/webview.cpp", "src/titlebar/state.hpp", False),  # side by side
            ("src/titlebar/renderer.cpp", "src/console/state.hpp", False),
            ("src/update/upgrade.cpp", "src/titlebar/state.hpp", True),
            ("src/update/upgrade.cpp", "src/shell/setup.hpp", False),
            ("src/shell/setup.cpp", "src/update/state.hpp", True),
        ]
        for source, header, found in cases:
            with self.subTest(source=source, header=header):
                self.assertEqual(finds(source, header), found)


if __name__ == "__main__":
    unittest.main()
