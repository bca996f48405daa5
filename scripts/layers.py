#!/usr/bin/env python3
"""The structure as the code's own includes draw it: which folder of src/ (and the hosts) includes
headers of which other, each arrow with its count of include lines. Checks that every arrow runs
down the layer order below (no arrow up, hence no circle) and that the hosts include nothing of the
module but the public header, the in-process face (src/plugin/instance.h) and the texts
(src/resources/texts.h, #defines only); the command line, which loads the module, also the
declaration of the Linux modules' internal entry (include/prendle/vfx_internal.h). Prints the arrows; exits non-zero on a violation. `--dot`
prints the graph for Graphviz instead. Tests (tests/, hosts/*/test) may include anything and are
not drawn.

The platform's header-only basics (processor lanes, buffer fills, channel masks, wide intrinsics,
handle and Windows types: headers of src/platform with no source file behind them that include
nothing of the module but each other)
are a layer of their own, "base", below the rasterizer, which uses them as the platform does."""
import collections
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# Top to bottom. A folder may include only folders below it; the public header (include/prendle)
# is below everything. diag and resources are leaves beside the stack.
ORDER = ["hosts", "plugin", "effect", "render", "pixels", "platform", "raster", "diag", "resources", "base", "prendle"]
# What a host may include of the module's own code.
HOST_FACES = {"plugin/instance.h", "prendle/vfx.h", "resources/texts.h"}
# And what the command line may include besides: the entry its --detail loads from the module.
CLI_FACES = {"prendle/vfx_internal.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


# Header-only, and including nothing of the module but each other: the basics both the platform
# and the rasterizer build on (checked below).
BASICS = {"platform/" + name for name in ("lanes.h", "fill.h", "pixel_layout.h", "wide_intrinsics.h", "handles.h",
                                          "wintypes.h")}




def layer_of_header(path):
    if path in BASICS:
        return "base"
    parts = path.split("/")
    if parts[0] == "platform" and len(parts) > 2 and parts[1] == "raster":
        return "raster"
    return parts[0] if parts[0] in ORDER else None


def layer_of_file(rel):
    parts = rel.split(os.sep)
    if parts[0] == "hosts":
        return None if "test" in parts[2:-1] else "hosts"
    if "/".join(parts[1:]) in BASICS:
        return "base"
    if parts[0] == "src":
        if parts[1] == "platform" and len(parts) > 3 and parts[2] == "raster":
            return "raster"
        return parts[1]
    return None


def main():
    arrows = collections.Counter()
    faults = []
    for top in ("src", "hosts"):
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if not name.endswith((".cpp", ".h", ".c")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, ROOT)
                source = layer_of_file(rel)
                if source not in ORDER:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for header in INCLUDE.findall(text):
                    target = layer_of_header(header)
                    if source == "base" and header not in BASICS:
                        faults.append(f"{rel}: a basic includes {header}")
                    if target is None or target == source:
                        continue
                    arrows[(source, target)] += 1
                    if ORDER.index(target) < ORDER.index(source):
                        faults.append(f"{rel}: {source} includes {header} ({target} is above it)")
                    cli = rel.startswith(os.path.join("hosts", "cli") + os.sep)
                    if source == "hosts" and header not in HOST_FACES and not (cli and header in CLI_FACES):
                        faults.append(f"{rel}: a host includes {header}, past the public header and plugin/instance.h")
    if "--dot" in sys.argv:
        print("digraph prendle {")
        for (a, b), n in sorted(arrows.items(), key=lambda x: (ORDER.index(x[0][0]), ORDER.index(x[0][1]))):
            print(f'  "{a}" -> "{b}" [label={n}];')
        print("}")
    else:
        for (a, b), n in sorted(arrows.items(), key=lambda x: (ORDER.index(x[0][0]), ORDER.index(x[0][1]))):
            print(f"{a:>9} -> {b:<9} {n:4d} include lines")
        print("base:", " ".join(sorted(BASICS)))
    for fault in faults:
        print("FAULT", fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
