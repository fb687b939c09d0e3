#!/usr/bin/env python3
"""Checks which project headers each source file includes against the layers below.

A layer includes only itself and the layers it names; the core is one chain,
common <- crypto <- transaction <- network <- wallet <- spend <- session <- {gui, cli},
so a lower layer never learns about a higher one. Also refuses Qt in core/ and
reports a circle between folders. Prints one line per offence and exits 1.

Usage: scripts/include_graph.py [--graph]   (--graph prints the folder graph)
"""
import fnmatch
import os
import re
import subprocess
import sys

ANY = None  # a layer that may include every other one

# The one table: layer, the files in it (first match wins), the layers it may include besides
# itself. Keep it in step with CONTRIBUTING.md.
LAYERS = [
    ("common", ["core/common.*", "core/files.*", "core/json.*", "core/settings.h", "core/amount.*", "core/records.*"],
     []),
    ("crypto", ["core/crypto.h", "core/crypto/*"], ["common"]),
    ("transaction", ["core/transaction.h", "core/transaction/*"], ["common", "crypto"]),
    ("network", ["core/network.h", "core/network/*"], ["common", "crypto", "transaction"]),
    ("wallet", ["core/wallet.h", "core/wallet/*"], ["common", "crypto", "transaction", "network"]),
    ("spend", ["core/spend.h", "core/spend/*"], ["common", "crypto", "transaction", "network", "wallet"]),
    ("session", ["core/session.h", "core/session/*"],
     ["common", "crypto", "transaction", "network", "wallet", "spend"]),
    ("gui", ["gui/*"], ["common", "crypto", "transaction", "network", "wallet", "spend", "session"]),
    ("cli", ["cli/*"], ["common", "crypto", "transaction", "network", "wallet", "spend", "session"]),
    # The local chain server checks payments as a node does; it has no wallet.
    ("devnet", ["devnet/*"], ["common", "crypto", "transaction", "network"]),
    # A library of its own, loaded as a module.
    ("pq", ["pq/*"], []),
    ("tests", ["tests/*"], ANY),
    ("bench", ["bench/*"], ANY),
    ("fuzz", ["fuzz/*"], ANY),
]

ROOTS = ["core", "gui", "cli", "devnet", "pq", "bench", "fuzz", "tests"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(path):
    for name, patterns, _ in LAYERS:
        if any(fnmatch.fnmatch(path, p) for p in patterns):
            return name
    return None


def folder_of(path):
    """The folder a file belongs to; core/x.h goes with core/x/ when that folder exists."""
    stem = os.path.splitext(path)[0]
    if os.path.dirname(path) == "core" and os.path.isdir(stem):
        return stem
    return os.path.dirname(path)


def source_files():
    # Tracked files and new ones not yet added, so a check before `git add` sees them too.
    out = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--"] + ROOTS,
                         check=True, capture_output=True).stdout.decode()
    files = {f for f in out.split("\0") if f.endswith((".cpp", ".h")) and not f.startswith("fuzz/corpus/")}
    return sorted(f for f in files if os.path.isfile(f))


def find_cycles(edges):
    """Circles through the strongly connected components of more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    # The shortest circle through each folder of a component, each circle once.
    cycles, seen = [], set()
    for component in found:
        for v in component:
            cycle = shortest_cycle(v, set(component), edges)
            key = frozenset(zip(cycle, cycle[1:]))
            if key not in seen:
                seen.add(key)
                cycles.append(cycle)
    return cycles


def shortest_cycle(start, members, edges):
    paths, seen = [[start]], {start}
    while paths:
        nxt = []
        for path in paths:
            for w in sorted(edges.get(path[-1], ())):
                if w == start:
                    return path + [start]
                if w in members and w not in seen:
                    seen.add(w)
                    nxt.append(path + [w])
        paths = nxt
    return [start]


def main():
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True, capture_output=True,
                          text=True, cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    os.chdir(root)
    allowed = {name: may for name, _, may in LAYERS}
    files = source_files()
    known = set(files)
    offences = []
    edges = {}     # folder -> folders it includes from
    examples = {}  # (folder, folder) -> first include that makes the edge
    for path in files:
        layer = layer_of(path)
        if layer is None:
            offences.append(f"{path}:1: in no layer; add it to LAYERS in scripts/include_graph.py")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                bracket, header = m.groups()
                if bracket == "<":
                    if path.startswith("core/") and header.startswith("Q"):
                        offences.append(f"{path}:{number}: {layer} may not include <{header}> (Qt)")
                    continue
                # Project headers are named from the repository root; a name that is no file of
                # ours (a generated .moc) is not checked.
                target = header if header in known else os.path.normpath(os.path.join(os.path.dirname(path), header))
                if target not in known:
                    continue
                to_layer = layer_of(target)
                may = allowed[layer]
                if to_layer is not None and to_layer != layer and may is not ANY and to_layer not in may:
                    offences.append(f"{path}:{number}: {layer} may not include {target} ({to_layer})")
                a, b = folder_of(path), folder_of(target)
                if a != b:
                    edges.setdefault(a, set()).add(b)
                    examples.setdefault((a, b), f"{path}:{number} includes {target}")

    if "--graph" in sys.argv[1:]:
        for a in sorted(edges):
            print(f"{a} -> {', '.join(sorted(edges[a]))}")

    for cycle in find_cycles(edges):
        steps = "; ".join(examples[(a, b)] for a, b in zip(cycle, cycle[1:]))
        offences.append(f"folders in a circle: {' -> '.join(cycle)} ({steps})")

    for line in offences:
        print(line)
    if offences:
        print(f"include directions: {len(offences)} offence(s); see the layers in CONTRIBUTING.md", file=sys.stderr)
        return 1
    print(f"include directions: ok ({len(files)} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
