#!/usr/bin/env bash
# Checks the #include lines of the C++ tree against the module layering
#
#   app, bench, updater, release_tool → runs, reports, registry, update, diag, backup
#              → archive, browser, extract, ui, tests (test support)
#              → core, platform
#
# A file may include its own module, a module of its own tier or one below,
# never one above. On top of that no two modules include each other, and no
# two components (a .h/.cc pair, named by its path without the extension)
# include each other, directly or around a longer cycle. Test files
# (*_test.cc, */testing/*, tests/*) may also include the test support.
# Exits 1 and lists every violation; 0 when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import os, re, sys
from collections import defaultdict

TIER = {
    "core": 0, "platform": 0,
    "archive": 1, "browser": 1, "extract": 1, "ui": 1, "tests": 1,
    "runs": 2, "reports": 2, "registry": 2, "update": 2, "diag": 2, "backup": 2,
    "app": 3, "bench": 3, "updater": 3, "release_tool": 3,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

def is_test(path):
    return path.endswith("_test.cc") or "/testing/" in path or path.startswith("tests/")

files = []
for module in TIER:
    for root, dirs, names in os.walk(module):
        for n in names:
            if n.endswith((".h", ".cc")):
                files.append(os.path.join(root, n))

problems = []
module_edges = defaultdict(set)   # module -> modules its library files include
component_edges = defaultdict(set)
for path in sorted(files):
    module = path.split("/", 1)[0]
    component = os.path.splitext(path)[0]
    with open(path, encoding="utf-8", errors="replace") as f:
        for lineno, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if "/" not in target:
                continue  # a generated or local header
            to = target.split("/", 1)[0]
            where = f"{path}:{lineno}: {target}"
            if to not in TIER:
                problems.append(f"{where}: unknown module {to!r}")
                continue
            test_support = to == "tests" or "/testing/" in target
            if is_test(path) and test_support:
                continue
            if TIER[to] > TIER[module]:
                problems.append(f"{where}: {module} (tier {TIER[module]}) includes {to} (tier {TIER[to]}) above it")
            if not is_test(path) and to != module:
                module_edges[module].add(to)
            target_component = os.path.splitext(target)[0]
            if target_component != component:
                component_edges[component].add(target_component)

for a in sorted(module_edges):
    for b in sorted(module_edges[a]):
        if a < b and a in module_edges.get(b, ()):
            problems.append(f"modules {a} and {b} include each other")

# Any cycle among components, found by a depth-first walk.
WHITE, GREY, BLACK = 0, 1, 2
colour = defaultdict(int)
seen_cycles = set()
def walk(node, stack):
    colour[node] = GREY
    stack.append(node)
    for nxt in sorted(component_edges.get(node, ())):
        if colour[nxt] == GREY:
            cycle = stack[stack.index(nxt):]
            key = frozenset(cycle)
            if key not in seen_cycles:
                seen_cycles.add(key)
                problems.append("include cycle: " + " -> ".join(cycle + [nxt]))
        elif colour[nxt] == WHITE:
            walk(nxt, stack)
    stack.pop()
    colour[node] = BLACK
sys.setrecursionlimit(10000)
for c in sorted(component_edges):
    if colour[c] == WHITE:
        walk(c, [])

for p in problems:
    print(p)
print(f"checked {len(files)} files: {len(problems)} problem(s)", file=sys.stderr)
sys.exit(1 if problems else 0)
PY
