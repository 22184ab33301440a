#!/usr/bin/env python3
"""Fails when the diagram in docs/architecture.md and the CMake targets' links differ.

The links come from the build (target_links.cmake writes them at configure
time); the layers from layering_check.py. Every target of a layer's folder is
a node of the diagram, and every link it makes to another such target, or to
one of the libraries drawn beside them, is an arrow `USER --> USED`, and
nothing else is. Each link must also point down the layers, or stay in its
own folder.

Usage: architecture_check.py PROJECT_ROOT TARGET_LINKS
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
import tarvix_test  # noqa: E402
from layering_check import LAYERS, layer_of  # noqa: E402

# Libraries of others that the diagram draws beside the layers.
DRAWN_OUTSIDE = {"tarvix_zydis", "Qt6::Widgets"}
# Links that are build settings rather than parts: not drawn.
NOT_DRAWN = {
    "tarvix_warnings": "the compiler's warning options",
    "Threads::Threads": "the system's threads",
}
PROGRAM_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "EXECUTABLE"}
ARROW = re.compile(r"^\s*(\w+)\s*-->\s*(\w+)\s*$")
NODE = re.compile(r"^\s*(\w+)\s*[\[\(]")


def node_id(target):
    """The Mermaid id of a target: its name with every other character as _."""
    return re.sub(r"\W", "_", target)


def layer_folder(folder):
    top = folder.split("/")[0]
    return top if any(top in folders for folders in LAYERS) else None


def real_links(links_file):
    """The layers' targets (name: folder) and their drawn links (user, used)."""
    targets, links = {}, {}
    for line in links_file.read_text(encoding="utf-8").splitlines():
        name, folder, kind, used = (line.split("\t") + [""] * 4)[:4]
        if kind in PROGRAM_TYPES and layer_folder(folder):
            targets[name] = folder
            links[name] = [link for link in used.split(";") if link]
    return targets, links


def diagram(root):
    """The nodes and arrows of the Mermaid block in docs/architecture.md."""
    text = (root / "docs" / "architecture.md").read_text(encoding="utf-8")
    block = re.search(r"^```mermaid\n(.*?)^```", text, re.MULTILINE | re.DOTALL)
    if not block:
        sys.exit("docs/architecture.md has no ```mermaid block")
    nodes, arrows, faults = set(), set(), []
    for line in block.group(1).splitlines():
        arrow = ARROW.match(line)
        if arrow:
            arrows.add(arrow.groups())
            nodes.update(arrow.groups())
        elif any(link in line for link in ("--", "==", "-.")):
            faults.append(f"an arrow this check cannot read, write one `USER --> USED` a line: {line.strip()}")
        else:
            node = NODE.match(line)
            if node:
                nodes.add(node.group(1))
    return nodes, arrows, faults


def link_faults(targets, links):
    """Drawn arrows the build makes, and the faults of its links."""
    arrows, faults = set(), []
    for user, used_list in links.items():
        for used in used_list:
            if used in NOT_DRAWN:
                continue
            if used in targets:
                user_folder, used_folder = targets[user], targets[used]
                same_folder = used_folder.split("/")[0] == user_folder.split("/")[0]
                if not same_folder and layer_of(layer_folder(used_folder)) >= layer_of(
                        layer_folder(user_folder)):
                    faults.append(f"{user} ({user_folder}/) links {used} ({used_folder}/), "
                                  "which is not below it")
            elif used not in DRAWN_OUTSIDE:
                faults.append(f"{user} links {used}: draw it (DRAWN_OUTSIDE) or say why not "
                              "(NOT_DRAWN) in tests/layering/architecture_check.py")
                continue
            arrows.add((node_id(user), node_id(used)))
    return arrows, faults


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, links_file = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    targets, links = real_links(links_file)
    if not targets:
        sys.exit(f"no layer targets in {links_file}")
    drawn_nodes, drawn_arrows, faults = diagram(root)
    built_arrows, link_problems = link_faults(targets, links)
    faults += link_problems
    for target in sorted(targets):
        if node_id(target) not in drawn_nodes:
            faults.append(f"the diagram lacks the target {target} ({targets[target]}/)")
    for user, used in sorted(built_arrows - drawn_arrows):
        faults.append(f"the build links {user} --> {used}; the diagram lacks that arrow")
    for user, used in sorted(drawn_arrows - built_arrows):
        faults.append(f"the diagram draws {user} --> {used}; the build makes no such link")
    return tarvix_test.report(
        faults, f"{len(targets)} targets, {len(built_arrows)} links: {len(faults)} differences")


if __name__ == "__main__":
    sys.exit(main())
