#!/usr/bin/env python3
"""The layer check (scripts/check_layers.py) on small trees: includes that go down pass; an
include that goes up, a folder not listed and a kept line that no include needs any more fail
with a line naming them; a kept line with its reason lets its include pass."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")

LAYERS = """# Layers

1. `low`: the ground.
2. `high`: above it.
"""


def run(files, layers=LAYERS):
    with tempfile.TemporaryDirectory() as d:
        for path, text in files.items():
            full = os.path.join(d, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        os.makedirs(os.path.join(d, "docs"), exist_ok=True)
        with open(os.path.join(d, "docs", "layers.md"), "w") as f:
            f.write(layers)
        r = subprocess.run([sys.executable, CHECK, d], capture_output=True, text=True)
        return r.returncode, r.stdout


DOWN = {
    "pfvra/low/low.h": "#pragma once\n",
    "pfvra/high/high.h": '#pragma once\n#include "pfvra/low/low.h"\n',
}
UP = dict(DOWN, **{"pfvra/low/low.cpp": '#include "pfvra/low/low.h"\n  #  include "pfvra/high/high.h"\n'})


class CheckLayers(unittest.TestCase):
    def test_includes_that_go_down_pass(self):
        self.assertEqual(run(DOWN), (0, ""))

    def test_an_include_that_goes_up_fails(self):
        rc, out = run(UP)
        self.assertEqual(rc, 1)
        self.assertIn("pfvra/low/low.cpp: includes pfvra/high/high.h, but high is listed above low", out)

    def test_a_kept_line_lets_its_include_pass_and_fails_once_unused(self):
        kept = LAYERS + "\n- `pfvra/low/low.cpp` -> `pfvra/high/*`: the reason\n"
        self.assertEqual(run(UP, kept), (0, ""))
        rc, out = run(DOWN, kept)
        self.assertEqual(rc, 1)
        self.assertIn("kept include pfvra/low/low.cpp -> pfvra/high/* is no longer made", out)
        rc, out = run(UP, LAYERS + "\n- `pfvra/low/low.cpp` -> `pfvra/high/high.h`:\n")
        self.assertEqual(rc, 1)
        self.assertIn("kept include without a reason", out)

    def test_a_kept_line_lets_only_its_own_file_and_header_pass(self):
        # The kept line names one file and one header: another file of the same module including
        # that header, or the same file including another header of the module above, still fails.
        kept = LAYERS + "\n- `pfvra/low/low.cpp` -> `pfvra/high/high.h`: the reason\n"
        sibling = dict(UP, **{"pfvra/low/other.cpp": '#include "pfvra/high/high.h"\n'})
        rc, out = run(sibling, kept)
        self.assertEqual(rc, 1)
        self.assertIn("pfvra/low/other.cpp: includes pfvra/high/high.h, but high is listed above low", out)
        self.assertNotIn("pfvra/low/low.cpp:", out)
        other_header = dict(UP, **{"pfvra/high/more.h": "#pragma once\n",
                                   "pfvra/low/low.cpp": UP["pfvra/low/low.cpp"] + '#include "pfvra/high/more.h"\n'})
        rc, out = run(other_header, kept)
        self.assertEqual(rc, 1)
        self.assertIn("pfvra/low/low.cpp: includes pfvra/high/more.h, but high is listed above low", out)

    def test_every_folder_is_listed_and_every_listed_module_exists(self):
        rc, out = run(dict(DOWN, **{"pfvra/new/new.h": "#pragma once\n"}))
        self.assertEqual(rc, 1)
        self.assertIn("pfvra/new: module not listed", out)
        rc, out = run({"pfvra/low/low.h": "#pragma once\n"})
        self.assertEqual(rc, 1)
        self.assertIn("module high has no folder", out)


if __name__ == "__main__":
    unittest.main()
