#!/usr/bin/env python3
"""scripts/relayer.py on a small repository: files of a moved family move by rule (also one it
has never seen), every path naming them is rewritten (includes, tests, documents, a name pattern
whose files all moved), the library pool's users include its header, a name in a comment adds
nothing, and a second run changes nothing."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RELAYER = os.path.join(ROOT, "scripts", "relayer.py")

TREE = {
    "pfvra/pri/pri.h": "#pragma once\n",
    "pfvra/pri/cop.h": '#pragma once\n#include "pfvra/pri/pri.h"\n',
    "pfvra/pri/cop_later.cpp": '#include "pfvra/pri/cop.h"\n',
    "pfvra/sqm/pool.h": '#pragma once\nint pool_x;\n\n#include "pfvra/general/lib_pool.h"  // for now\n',
    "pfvra/general/lib_pool.h": '#pragma once\n#include "pfvra/sqm/pool.h"\nvoid *lib_alloc(unsigned);\n',
    "pfvra/edil/uses.cpp": '#include "pfvra/sqm/pool.h"\n#include "pfvra/pri/cop.h"\n\nvoid *f() { return lib_alloc(4); }\n',
    "pfvra/edil/through.cpp": '#include "pfvra/edil/uses.h"\n\nvoid g(void *p) { lib_free(p); }\n',
    "pfvra/edil/uses.h": '#pragma once\n// lib_free and csc_load (icc) are named here only in a comment.\n#include "pfvra/sqm/pool.h"\n',
    "tests/pfvra/pri/cop_test.cpp": '#include "pfvra/pri/cop.h"\n',
    "tests/pfvra/pri/pkgs.txt": "libjpeg\n",
    "README.md": "See `pfvra/pri/cop_*.cpp`, `pfvra/pri/cop.h`, `pfvra/pri/*` and `xpfvra/pri/cop.h`.\n",
}


def read(d, path):
    with open(os.path.join(d, path)) as f:
        return f.read()


class Relayer(unittest.TestCase):
    def test_moves_rewrites_and_runs_again_without_change(self):
        with tempfile.TemporaryDirectory() as d:
            for path, text in TREE.items():
                os.makedirs(os.path.join(d, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(d, path), "w") as f:
                    f.write(text)
            git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", d]
            subprocess.run(git[:5] + ["init", "-q", d], check=True)
            subprocess.run(git + ["add", "-A"], check=True)
            subprocess.run(git + ["commit", "-qm", "tree"], check=True)
            subprocess.run([sys.executable, RELAYER, d], check=True, capture_output=True)

            for gone in ("pfvra/pri/cop.h", "pfvra/pri/cop_later.cpp", "tests/pfvra/pri/cop_test.cpp"):
                self.assertFalse(os.path.exists(os.path.join(d, gone)), gone)
            self.assertEqual(read(d, "pfvra/copier/cop_later.cpp"), '#include "pfvra/copier/cop.h"\n')
            self.assertEqual(read(d, "tests/pfvra/copier/cop_test.cpp"), '#include "pfvra/copier/cop.h"\n')
            self.assertEqual(read(d, "tests/pfvra/copier/pkgs.txt"), "libjpeg\n")
            self.assertEqual(read(d, "pfvra/copier/cop.h"), TREE["pfvra/pri/cop.h"])
            self.assertEqual(read(d, "pfvra/edil/uses.cpp"),
                             '#include "pfvra/copier/cop.h"\n#include "pfvra/general/lib_pool.h"\n\n'
                             "void *f() { return lib_alloc(4); }\n")
            self.assertEqual(read(d, "pfvra/edil/through.cpp"),
                             '#include "pfvra/edil/uses.h"\n#include "pfvra/general/lib_pool.h"\n\n'
                             "void g(void *p) { lib_free(p); }\n")
            self.assertEqual(read(d, "pfvra/edil/uses.h"), TREE["pfvra/edil/uses.h"])
            self.assertEqual(read(d, "pfvra/sqm/pool.h"), "#pragma once\nint pool_x;\n")
            self.assertEqual(read(d, "README.md"),
                             "See `pfvra/copier/cop_*.cpp`, `pfvra/copier/cop.h`, `pfvra/pri/*` and `xpfvra/pri/cop.h`.\n")

            subprocess.run(git + ["add", "-A"], check=True)
            before = subprocess.run(git + ["write-tree"], check=True, capture_output=True, text=True).stdout
            r = subprocess.run([sys.executable, RELAYER, d], check=True, capture_output=True, text=True)
            self.assertIn("0 files moved, 0 lists copied, 0 files rewritten", r.stdout)
            subprocess.run(git + ["add", "-A"], check=True)
            after = subprocess.run(git + ["write-tree"], check=True, capture_output=True, text=True).stdout
            self.assertEqual(before, after)


if __name__ == "__main__":
    unittest.main()
