#!/usr/bin/env python3
"""The include check on small trees: it passes on a tree whose includes agree
with its declarations and names every planted difference."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_includes.py")

BASE = {
    "CMakeLists.txt": "set(OSTREL_MODULES\n  low\n  high\n)\n",
    "low/CMakeLists.txt": "ostrel_module(NAME ostrel_low SOURCES low.cpp)\n",
    "low/low.h": "#pragma once\n",
    "low/low.cpp": '#include "low/low.h"\n',
    "high/CMakeLists.txt": "ostrel_module(NAME ostrel_high\n  SOURCES high.cpp\n  PUBLIC_DEPS ostrel_low)\n",
    "high/high.h": '#pragma once\n#include "low/low.h"\n',
    "high/high.cpp": '#include "high/high.h"\n#include "low/low.h"\n',
}


def check(changes):
    with tempfile.TemporaryDirectory() as root:
        files = dict(BASE)
        files.update(changes)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return r.returncode, r.stdout


class IncludeCheck(unittest.TestCase):
    def test_agreeing_tree_passes(self):
        self.assertEqual(check({}), (0, ""))

    def test_differences_are_named(self):
        cases = [
            ("an include of a module not linked",
             {"low/low.cpp": '#include "low/low.h"\n#include "high/high.h"\n'},
             "low/low.cpp: source includes high/high.h, but low does not declare high for it\n"),
            ("a header that needs a private dependency",
             {"high/CMakeLists.txt": "ostrel_module(NAME ostrel_high SOURCES high.cpp DEPS ostrel_low)\n"},
             "high/high.h: header includes low/low.h, but high does not declare low for it\n"),
            ("a declared module nothing includes",
             {"high/high.h": "#pragma once\n", "high/high.cpp": '#include "high/high.h"\n'},
             "high: declares low in PUBLIC_DEPS but no header includes it\n"),
            ("a test that includes what only its tests may",
             {"low/low_test.cpp": '#include "high/high.h"\n'},
             "low/low_test.cpp: test includes high/high.h, but low does not declare high for it\n"),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                self.assertEqual(check(changes), (1, want))

    def test_test_dependencies_serve_tests_only(self):
        code, _ = check({
            "low/CMakeLists.txt": "ostrel_module(NAME ostrel_low SOURCES low.cpp TEST_DEPS ostrel_high)\n",
            "low/low_test.cpp": '#include "high/high.h"\n',
        })
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
