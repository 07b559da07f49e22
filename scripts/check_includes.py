#!/usr/bin/env python3
"""Usage: check_includes.py [ROOT]

Checks that each module includes exactly the modules it declares.

Every module directory has a CMakeLists.txt that calls ostrel_module() with
PUBLIC_DEPS (modules its public headers need), DEPS (modules only its sources
need) and TEST_DEPS (modules only its tests need). The project's own
#include lines must agree with them:
  - a header includes only its own module and PUBLIC_DEPS;
  - a source includes only its own module, PUBLIC_DEPS and DEPS;
  - a test includes only those and TEST_DEPS;
  - every declared project module is included somewhere it may be.
Libraries from outside the project (Threads::Threads, OpenSSL::Crypto, ...)
are not checked. Exits 1 and lists every difference.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
if len(sys.argv) > 1:
    ROOT = os.path.abspath(sys.argv[1])  # another tree (the check's own test)


def modules_in_order():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    block = re.search(r"set\(OSTREL_MODULES(.*?)\)", text, re.S).group(1)
    return [line.strip() for line in block.split() if line.strip()]


def parse_module(directory):
    text = open(os.path.join(ROOT, directory, "CMakeLists.txt")).read()
    call = re.search(r"ostrel_module\((.*?)\)\s*$", text, re.S | re.M)
    if not call:
        return None
    # Comments and generator noise out; keywords split the argument list.
    words = re.sub(r"#[^\n]*", "", call.group(1)).split()
    sections = {}
    current = None
    for w in words:
        if w in ("NAME", "SOURCES", "PUBLIC_DEPS", "DEPS", "TEST_DEPS", "TEST_SOURCES"):
            current = w
            sections.setdefault(w, [])
        elif current:
            sections[current].append(w)
    return sections


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    dirs = modules_in_order()
    targets = {}
    decl = {}
    for d in dirs:
        s = parse_module(d)
        if s is None:
            continue
        decl[d] = s
        targets[s["NAME"][0]] = d

    def owner(path):
        best = None
        for d in dirs:
            if path.startswith(d + "/") and (best is None or len(d) > len(best)):
                best = d
        return best

    def deps(d, key):
        return {targets[t] for t in decl[d].get(key, []) if t in targets}

    problems = []
    for d, s in decl.items():
        public = deps(d, "PUBLIC_DEPS")
        private = deps(d, "DEPS")
        test = deps(d, "TEST_DEPS")
        for both in sorted(public & private):
            problems.append(f"{d}: {both} is declared both in PUBLIC_DEPS and DEPS")
        used = set()
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            # Test-support headers beside a module's tests count as tests.
            is_test = name.endswith("_test.cpp") or name.endswith(("_testing.h", "_fixture.h")) or name == "test_support.h"
            is_header = name.endswith(".h") and not is_test
            allowed = {d} | public
            kind = "header"
            if not is_header:
                allowed |= private
                kind = "source"
            if is_test:
                allowed |= test
                kind = "test"
            text = open(os.path.join(ROOT, d, name), encoding="utf-8").read()
            for inc in INCLUDE.findall(text):
                mod = owner(inc)
                if mod is None:
                    continue  # a file beside this one, or generated
                if mod not in allowed:
                    problems.append(f"{d}/{name}: {kind} includes {inc}, but {d} does not declare {mod} for it")
                if mod != d:
                    used.add((mod, kind))
        for key, kinds in (("PUBLIC_DEPS", {"header"}), ("DEPS", {"source", "header"}), ("TEST_DEPS", {"test"})):
            for m in sorted(deps(d, key)):
                if not any((m, k) in used for k in kinds):
                    where = "header" if key == "PUBLIC_DEPS" else ("test" if key == "TEST_DEPS" else "source")
                    problems.append(f"{d}: declares {m} in {key} but no {where} includes it")
    for p in problems:
        print(p)
    sys.stdout.flush()
    if problems:
        print(f"check_includes: {len(problems)} difference(s) between #include lines and declared modules",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
