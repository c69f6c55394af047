#!/usr/bin/env python3
"""The co_return check of scripts/lint against planted forms.

  coreturn_check_test.py ROOT BUILD

coreturn/moves.cpp must fail with exactly its lines marked "// moves" flagged;
coreturn/clean.cpp must pass. Both are parsed with the flags of an app unit
of BUILD's compile database (they need QCoro and Qt), as scripts/lint would.
"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    root, build = (os.path.realpath(p) for p in sys.argv[1:3])
    here = os.path.join(root, "tests", "lint", "coreturn")
    moves, clean = os.path.join(here, "moves.cpp"), os.path.join(here, "clean.cpp")
    with tempfile.TemporaryDirectory() as db:
        subprocess.run([os.path.join(root, "scripts", "lib", "lint-units"), root, build, db], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(db, "compile_commands.json"), encoding="utf-8") as f:
            ref = next(e for e in json.load(f) if any("qcoro6" in a for a in e["arguments"]))
        entries = []
        for path in (moves, clean):
            args = list(ref["arguments"])
            args[args.index(ref["file"])] = path
            args[args.index("-o") + 1] = os.path.join(db, os.path.basename(path) + ".o")
            entries.append({"directory": db, "file": path, "arguments": args})
        with open(os.path.join(db, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)

        check = os.path.join(root, "scripts", "lib", "coreturn-check")
        failures = []
        r = subprocess.run([check, build, db, moves], capture_output=True, text=True)
        with open(moves, encoding="utf-8") as f:
            marked = {i for i, line in enumerate(f, 1) if line.rstrip().endswith("// moves")}
        prefix = os.path.relpath(moves, root) + ":"
        flagged = {int(line[len(prefix):].split(":", 1)[0]) for line in r.stderr.splitlines()
                   if line.startswith(prefix)}
        if r.returncode != 1:
            failures.append(f"moves.cpp: exit {r.returncode}, expected 1")
        if flagged != marked:
            failures.append(f"moves.cpp: flagged lines {sorted(flagged)}, marked {sorted(marked)}")
        if not marked:
            failures.append("moves.cpp: no line is marked")
        r2 = subprocess.run([check, build, db, clean], capture_output=True, text=True)
        if r2.returncode != 0:
            failures.append(f"clean.cpp: exit {r2.returncode}, expected 0")
        for f in failures:
            print("FAIL " + f)
        if failures:
            print(r.stderr + r2.stderr)
            return 1
        print(f"ok: {len(marked)} planted forms flagged, the clean file passes")
        return 0


if __name__ == "__main__":
    sys.exit(main())
