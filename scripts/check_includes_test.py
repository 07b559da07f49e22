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

    def test_every_spelling_and_every_file_is_checked(self):
        low_cmake = "ostrel_module(NAME ostrel_low SOURCES low.cpp)\n"
        cases = [
            ("a path relative to the including file",
             {"low/low.cpp": '#include "low/low.h"\n#include "../high/high.h"\n'},
             "low/low.cpp: source includes ../high/high.h, but low does not declare high for it\n"),
            ("angle brackets",
             {"low/low.cpp": '#include <low/low.h>\n#include <high/high.h>\n'},
             "low/low.cpp: source includes high/high.h, but low does not declare high for it\n"),
            ("a source file included by name",
             {"low/low.cpp": '#include "high/high.cpp"\n'},
             "low/low.cpp: source includes high/high.cpp, but low does not declare high for it\n"),
            ("a file in a subdirectory",
             {"low/detail/x.cpp": '#include "high/high.h"\n'},
             "low/detail/x.cpp: source includes high/high.h, but low does not declare high for it\n"),
            ("a program's main in a subdirectory",
             {"low/tool/main.cpp": '#include "high/high.h"\n'},
             "low/tool/main.cpp: source includes high/high.h, but low does not declare high for it\n"),
            ("a .hpp header",
             {"low/more.hpp": '#pragma once\n#include "high/high.h"\n'},
             "low/more.hpp: header includes high/high.h, but low does not declare high for it\n"),
            ("an .inc file",
             {"low/table.inc": '#include "high/high.h"\n'},
             "low/table.inc: header includes high/high.h, but low does not declare high for it\n"),
            ("a .cc source",
             {"low/extra.cc": '#include "high/high.h"\n'},
             "low/extra.cc: source includes high/high.h, but low does not declare high for it\n"),
            ("a file outside every module",
             {"tools/x.cpp": '#include "low/low.h"\n'},
             "tools/x.cpp: not in any module\n"),
            ("a module that builds on one listed after it",
             {"low/CMakeLists.txt": "ostrel_module(NAME ostrel_low SOURCES low.cpp DEPS ostrel_high)\n",
              "low/low.cpp": '#include "high/high.h"\n'},
             "low: declares high, which OSTREL_MODULES lists after it\n"),
            ("a module used by a target it does not name",
             {"low/CMakeLists.txt": low_cmake.replace(")", " USED_BY ostrel_top)")},
             "ostrel_high: declares ostrel_low, which only ostrel_top may use\n"),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                self.assertEqual(check(changes), (1, want))

    def test_programs_declare_what_they_include(self):
        programs = {
            "bench/CMakeLists.txt": "ostrel_bench(a_bench ostrel_low)\n",
            "bench/a_bench.cpp": '#include "bench/common.h"\n',
            "bench/common.h": '#pragma once\n#include "low/low.h"\n',
            "bench/plain.cpp": "int main() {}\n",
            "fuzz/CMakeLists.txt": "ostrel_fuzz(a_fuzz ostrel_high\n  ostrel_low)\n",
            "fuzz/a_fuzz.cpp": '#include "high/high.h"\n#include "low/low.h"\n',
        }
        self.assertEqual(check(programs), (0, ""))
        cases = [
            ("an include the program does not declare",
             {"fuzz/CMakeLists.txt": "ostrel_fuzz(a_fuzz ostrel_high)\n"},
             "fuzz/a_fuzz.cpp: includes low/low.h, but program a_fuzz does not declare low\n"),
            ("an include in a header beside the program",
             {"bench/common.h": '#pragma once\n#include "low/low.h"\n#include <high/high.h>\n'},
             "bench/common.h: includes high/high.h, but program a_bench does not declare high\n"),
            ("a declared module the program does not include",
             {"fuzz/a_fuzz.cpp": '#include "high/high.h"\n'},
             "fuzz: program a_fuzz declares low but does not include it\n"),
            ("a file that belongs to no program",
             {"bench/plain.cpp": '#include "low/low.h"\nint main() {}\n'},
             "bench/plain.cpp: includes low/low.h, but no program declares it\n"),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                files = dict(programs)
                files.update(changes)
                self.assertEqual(check(files), (1, want))

    def test_private_headers_keep_their_includes_private(self):
        private = {
            "high/CMakeLists.txt": "ostrel_module(NAME ostrel_high SOURCES high.cpp DEPS ostrel_low\n"
                                   "  PRIVATE_HEADERS detail.h)\n",
            "high/high.h": "#pragma once\n",
            "high/detail.h": '#pragma once\n#include "low/low.h"\n',
            "high/high.cpp": '#include "high/high.h"\n#include "high/detail.h"\n',
            "top/CMakeLists.txt": "ostrel_module(NAME ostrel_top SOURCES top.cpp DEPS ostrel_high)\n",
            "top/top.cpp": '#include "high/high.h"\n',
            "CMakeLists.txt": "set(OSTREL_MODULES\n  low\n  high\n  top\n)\n",
        }
        self.assertEqual(check(private), (0, ""))
        cases = [
            ("another module includes a private header",
             {"top/top.cpp": '#include "high/high.h"\n#include "high/detail.h"\n'},
             "top/top.cpp: includes high/detail.h, a private header of high\n"),
            ("a public header includes a private one",
             {"high/high.h": '#pragma once\n#include "detail.h"\n'},
             "high/high.h: header includes detail.h, a private header, and so makes it public\n"),
            ("a private header that is not there",
             {"high/CMakeLists.txt": private["high/CMakeLists.txt"].replace("detail.h)", "detail.h gone.h)")},
             "high: declares high/gone.h in PRIVATE_HEADERS but has no such header\n"),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                files = dict(private)
                files.update(changes)
                self.assertEqual(check(files), (1, want))

    def test_test_dependencies_serve_tests_only(self):
        code, _ = check({
            "low/CMakeLists.txt": "ostrel_module(NAME ostrel_low SOURCES low.cpp TEST_DEPS ostrel_high)\n",
            "low/low_test.cpp": '#include "high/high.h"\n',
        })
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
