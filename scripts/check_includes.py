#!/usr/bin/env python3
"""Usage: check_includes.py [ROOT]

Checks that every file of the project includes only the modules it declares.

A module directory has a CMakeLists.txt that calls ostrel_module() with
PUBLIC_DEPS (modules its public headers need), DEPS (modules only its sources
and private headers need), TEST_DEPS (modules only its tests need),
PRIVATE_HEADERS (headers that only the module itself includes) and USED_BY
(when given, the only targets that may declare the module). A directory of
programs (bench/, fuzz/) declares each program's modules with
ostrel_bench(<name> ...) or ostrel_fuzz(<name> ...); <name>.cpp and the
headers beside it that it includes are that program.

Every .h, .hpp, .inc, .cpp and .cc file under ROOT (build trees and hidden
directories left out), in the module directory or any directory below it that
is not a module of its own, is held to these rules:
  - a public header includes only its own module and PUBLIC_DEPS;
  - a source or a private header includes only those and DEPS;
  - a test (*_test.cpp, *_testing.h, *_fixture.h, test_support.h) includes
    only those and TEST_DEPS;
  - a program includes only the modules its call names;
  - no other module includes a private header;
  - every declared project module is included somewhere it may be;
  - a module declares only modules that OSTREL_MODULES lists before it,
    and only the targets of its USED_BY, if any, declare it.
An include is the module of the file it names, however it is spelled: quotes
or angle brackets, from the project root or relative to the including file
("../x.h"). Libraries from outside the project (Threads::Threads,
OpenSSL::Crypto, ...) are not checked. Exits 1 and lists every difference.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
if len(sys.argv) > 1:
    ROOT = os.path.abspath(sys.argv[1])  # another tree (the check's own test)

CODE = (".h", ".hpp", ".inc", ".cpp", ".cc")
HEADER = (".h", ".hpp", ".inc")
MODULE_KEYS = ("NAME", "SOURCES", "PUBLIC_DEPS", "DEPS", "TEST_DEPS", "TEST_SOURCES", "PRIVATE_HEADERS", "USED_BY")
PROGRAM_CALL = re.compile(r"^\s*ostrel_(?:bench|fuzz)\(([^)]*)\)", re.M)
MODULE_CALL = re.compile(r"^\s*ostrel_module\(([^)]*)\)", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def read(rel):
    with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
        return f.read()


def uncommented(text):
    return re.sub(r"#[^\n]*", "", text)


def walk():
    """Every CMakeLists.txt and code file, as paths relative to ROOT."""
    cmake, code = [], []
    for top, dirs, files in os.walk(ROOT):
        rel = os.path.relpath(top, ROOT)
        rel = "" if rel == "." else rel + "/"
        dirs[:] = sorted(d for d in dirs
                         if not d.startswith(".") and not (rel == "" and d.startswith("build"))
                         and not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name == "CMakeLists.txt":
                cmake.append(rel + name)
            elif name.endswith(CODE):
                code.append(rel + name)
    return cmake, code


def modules_in_order():
    block = re.search(r"set\(OSTREL_MODULES(.*?)\)", uncommented(read("CMakeLists.txt")), re.S)
    return block.group(1).split() if block else []


def parse_module(words):
    sections = {}
    current = None
    for w in words:
        if w in MODULE_KEYS:
            current = w
            sections.setdefault(w, [])
        elif current:
            sections[current].append(w)
    return sections


def is_test(path):
    name = os.path.basename(path)
    return (name.endswith(("_test.cpp", "_test.cc", "_testing.h", "_fixture.h"))
            or name == "test_support.h")


def main():
    cmake, code = walk()
    order = modules_in_order()
    modules = {}   # directory -> its ostrel_module sections
    programs = {}  # directory -> {program file: (name, declared targets)}
    for path in cmake:
        d = os.path.dirname(path)
        text = uncommented(read(path))
        call = MODULE_CALL.search(text)
        if call:
            modules[d] = parse_module(call.group(1).split())
        for args in PROGRAM_CALL.findall(text):
            words = args.split()
            if words:
                programs.setdefault(d, {})[f"{d}/{words[0]}.cpp"] = (words[0], words[1:])
    targets = {s["NAME"][0]: d for d, s in modules.items() if s.get("NAME")}
    owners = sorted(set(modules) | set(programs), key=len, reverse=True)

    def owner(path):
        for d in owners:
            if path.startswith(d + "/"):
                return d
        return None

    def resolve(path, delim, spelled):
        """The project file an include names, or None for one from outside."""
        candidates = [os.path.normpath(spelled)]
        if delim == '"':
            candidates.insert(0, os.path.normpath(os.path.join(os.path.dirname(path), spelled)))
        for c in candidates:
            if not c.startswith("..") and os.path.isfile(os.path.join(ROOT, c)):
                return c
        # Not on disk (misspelt or generated): still the module its path names.
        c = candidates[-1]
        return c if not c.startswith("..") and owner(c) else None

    includes = {}  # file -> [(spelling, included file)]
    for path in code:
        includes[path] = [(spelled, target) for delim, spelled in INCLUDE.findall(read(path))
                          for target in [resolve(path, delim, spelled)] if target]

    def deps(d, key):
        return {targets[t] for t in modules[d].get(key, []) if t in targets}

    def private_headers(d):
        return {f"{d}/{h}" for h in modules[d].get("PRIVATE_HEADERS", [])}

    problems = []
    for path in code:
        if owner(path) is None:
            problems.append(f"{path}: not in any module")

    # Which module every file is included from, for private headers.
    for path in code:
        mine = owner(path)
        for spelled, target in includes[path]:
            d = owner(target)
            if d in modules and d != mine and target in private_headers(d):
                problems.append(f"{path}: includes {spelled}, a private header of {d}")

    for d, s in sorted(modules.items()):
        public = deps(d, "PUBLIC_DEPS")
        private = deps(d, "DEPS")
        test = deps(d, "TEST_DEPS")
        hidden = private_headers(d)
        for both in sorted(public & private):
            problems.append(f"{d}: {both} is declared both in PUBLIC_DEPS and DEPS")
        for h in sorted(hidden):
            if h not in code:
                problems.append(f"{d}: declares {h} in PRIVATE_HEADERS but has no such header")
        used = set()
        for path in code:
            if owner(path) != d:
                continue
            allowed = {d} | public
            kind = "header"
            if is_test(path):
                allowed |= private | test
                kind = "test"
            elif not path.endswith(HEADER) or path in hidden:
                allowed |= private
                kind = "private header" if path.endswith(HEADER) else "source"
            for spelled, target in includes[path]:
                mod = owner(target)
                if kind == "header" and target in hidden:
                    problems.append(f"{path}: header includes {spelled}, a private header, and so makes it public")
                if mod is None or mod == d:
                    continue
                if mod not in allowed:
                    problems.append(f"{path}: {kind} includes {spelled}, but {d} does not declare {mod} for it")
                used.add((mod, kind))
        for key, kinds in (("PUBLIC_DEPS", {"header"}), ("DEPS", {"source", "private header"}),
                           ("TEST_DEPS", {"test"})):
            for m in sorted(deps(d, key)):
                if not any((m, k) in used for k in kinds):
                    where = {"PUBLIC_DEPS": "header", "DEPS": "source", "TEST_DEPS": "test"}[key]
                    problems.append(f"{d}: declares {m} in {key} but no {where} includes it")
        # The list is the build's order: what a module builds on comes first.
        if d in order:
            for m in sorted(public | private):
                if m in order and order.index(m) > order.index(d):
                    problems.append(f"{d}: declares {m}, which OSTREL_MODULES lists after it")

    for d, progs in sorted(programs.items()):
        reached = set()
        for prog, (name, declared) in sorted(progs.items()):
            mods = {targets[t] for t in declared if t in targets}
            # The program and the headers beside it that it includes.
            files, todo = set(), [prog]
            while todo:
                f = todo.pop()
                if f in files or f not in includes:
                    continue
                files.add(f)
                todo += [t for _, t in includes[f] if owner(t) == d]
            reached |= files
            used = set()
            for f in sorted(files):
                for spelled, target in includes[f]:
                    mod = owner(target)
                    if mod is None or mod == d:
                        continue
                    if mod not in mods:
                        problems.append(f"{f}: includes {spelled}, but program {name} does not declare {mod}")
                    used.add(mod)
            for m in sorted(mods - used):
                problems.append(f"{d}: program {name} declares {m} but does not include it")
        for path in code:
            if owner(path) == d and path not in reached:
                for spelled, target in includes[path]:
                    mod = owner(target)
                    if mod is not None and mod != d:
                        problems.append(f"{path}: includes {spelled}, but no program declares it")

    # A module restricted to some users: everyone else declares it nowhere.
    users = {}
    for d, s in modules.items():
        for key in ("PUBLIC_DEPS", "DEPS", "TEST_DEPS"):
            for t in s.get(key, []):
                users.setdefault(t, set()).add(s["NAME"][0] if s.get("NAME") else d)
    for progs in programs.values():
        for name, declared in progs.values():
            for t in declared:
                users.setdefault(t, set()).add(name)
    for d, s in sorted(modules.items()):
        allowed = set(s.get("USED_BY", []))
        name = s["NAME"][0] if s.get("NAME") else d
        if allowed:
            for user in sorted(users.get(name, set()) - allowed):
                problems.append(f"{user}: declares {name}, which only {', '.join(sorted(allowed))} may use")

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
