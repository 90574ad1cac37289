#!/usr/bin/env python3
"""Cases for lint_includes.py on small made-up trees: each include either passes or is named."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

LINT = pathlib.Path(__file__).with_name("lint_includes.py")


def lint(files: dict[str, str]) -> list[str]:
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        out = subprocess.run([sys.executable, str(LINT), root], capture_output=True, text=True)
        faults = [line for line in out.stdout.splitlines() if ": " in line and "include(s)" not in line]
        assert (out.returncode != 0) == bool(faults), out.stdout
        return faults


class LayerLint(unittest.TestCase):
    def test_includes_against_the_layers(self):
        base = {"src/shell/setup.hpp": "", "src/app/text.hpp": "", "src/config/config.hpp": "",
                "platform/app.hpp": "", "platform/core/folders.hpp": ""}
        cases = [
            ("src/app/a.cpp", '#include "src/config/config.hpp"', None),
            ("src/app/a.cpp", '#include "platform/app.hpp"', None),
            ("src/app/a.cpp", '#include "config/build_settings.hpp"', None),  # generated
            ("src/app/a.cpp", '#include "src/shell/setup.hpp"', "may not include src/shell"),
            ("src/app/a.cpp", '#include "../shell/setup.hpp"', "never relative"),
            ("src/app/a.cpp", '#include "./text.hpp"', "never relative"),
            ("platform/core/a.cpp", '#include "../app.hpp"', "never relative"),
            ("src/app/a.cpp", '#include "platform/core/folders.hpp"', "only the framework's interface"),
            ("src/app/a.cpp", "#include <gtk/gtk.h>", "behind the framework"),
            ("platform/core/a.cpp", '#include "src/app/text.hpp"', "includes nothing of the shell"),
        ]
        for name, line, fault in cases:
            with self.subTest(name=name, line=line):
                faults = lint({**base, name: line + "\n"})
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


if __name__ == "__main__":
    unittest.main()
