#!/usr/bin/env python3
"""The layers run one way: each folder of src/, and the simulator and the client beside it,
includes the project's headers only from the folders below it (its own included), as
docs/architecture.md draws them. An include that reaches up or sideways, such as the client
including os/ or the runtime including wire/, fails here even where it would compile.

Usage: layers_test.py SOURCE_DIR"""

import os
import re
import sys
import unittest

SOURCE = None
# What each folder may include besides itself.
MAY_INCLUDE = {
    "src/base": set(),
    "src/platform": set(),
    "src/wire": {"platform"},
    "src/os": {"wire", "platform"},
    "src/smc": {"os", "platform"},
    "src/fan": {"smc", "os", "platform", "base"},
    "src/control": {"fan", "smc", "os", "platform", "base"},
    "src/server": {"control", "fan", "smc", "os", "platform", "base"},
    "src/app": {"server", "control", "fan", "smc", "os", "platform", "base"},
    # The simulator shares the wire, the parameter block and key codes, and the number texts.
    "vsmc": {"wire", "smc", "platform", "base"},
    # The client is a user program: it may run on the runtime, which links no framework, but
    # takes nothing of the seams or of the daemon's subsystems.
    "cli": {"platform", "base"},
}
# Of smc/, the simulator takes the header-only pieces only; of platform/, the descriptor.
ONLY = {("vsmc", "smc"): {"smc/smc_param.h", "smc/key_code.h"},
        ("vsmc", "platform"): {"platform/unique_fd.h"},
        ("src/wire", "platform"): {"platform/unique_fd.h"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(folder):
    """(file, included header) for every quoted include of the folder's sources."""
    found = []
    for name in sorted(os.listdir(os.path.join(SOURCE, folder))):
        if not name.endswith((".h", ".cpp", ".h.in")):
            continue
        with open(os.path.join(SOURCE, folder, name), encoding="utf-8") as f:
            found += [(name, header) for header in INCLUDE.findall(f.read())]
    return found


class Layers(unittest.TestCase):
    def test_EveryFolderOfTheSourcesIsInTheTable(self):
        folders = {"src/" + d for d in os.listdir(os.path.join(SOURCE, "src"))
                   if os.path.isdir(os.path.join(SOURCE, "src", d))}
        self.assertEqual(folders | {"vsmc", "cli"}, set(MAY_INCLUDE))

    def test_EachFolderIncludesOnlyFromTheLayersBelowIt(self):
        for folder, allowed in MAY_INCLUDE.items():
            own = os.path.basename(folder)
            for name, header in includes(folder):
                with self.subTest(file=folder + "/" + name, header=header):
                    if "/" not in header:  # beside it: vsmc/ and cli/ include their own so
                        self.assertIn(folder, ("vsmc", "cli"))
                        continue
                    top = header.split("/")[0]
                    if top == own:
                        continue
                    self.assertIn(top, allowed)
                    self.assertIn(header, ONLY.get((folder, top), {header}))


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
