#!/usr/bin/env python3
"""Fails when the project's front door says what is not so.

- Every relative link of a Markdown file (README.md, CONTRIBUTING.md,
  CHANGELOG.md, docs/*.md, ...) leads to a file or folder that exists, and a
  link to a #section to a heading of that file.
- Every path of the source tree named in `code` in them exists, and so does
  every docs/ path they name anywhere.
- Every document in docs/ is linked from the README.
- The README's set-up commands come first, name scripts that exist, and
  include every command .ci/run runs.
- The version in CMakeLists.txt is the Debian changelog's and the latest
  released one of CHANGELOG.md, which keeps an [Unreleased] section on top.

Usage: docs_check.py PROJECT_ROOT
"""
import os
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
import tarvix_test  # noqa: E402

SKIPPED_FOLDERS = {"out", ".git"}
FENCE = re.compile(r"^(```|~~~)")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s*\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
DOCS_PATH = re.compile(r"(?<![\w/.-])docs/[\w./-]*[\w/]")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
PLACEHOLDER = re.compile(r"[<>*{}$|~\\]|\.\.\.")
EXTERNAL = re.compile(r"^[a-z][a-z0-9+.-]*:", re.IGNORECASE)


def markdown_files(root):
    """The Markdown files of the tree, without descending into the build folders."""
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [name for name in subfolders if name not in SKIPPED_FOLDERS]
        found += [pathlib.Path(folder) / name for name in files if name.endswith(".md")]
    return sorted(found)


def prose_lines(text):
    """(line number, line, inside a fenced block) for every line."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line.strip()):
            fenced = not fenced
            yield number, line, True
            continue
        yield number, line, fenced


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text only
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen, result = {}, set()
    for _, line, fenced in prose_lines(path.read_text(encoding="utf-8")):
        match = None if fenced else HEADING.match(line)
        if match:
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            result.add(base if count == 0 else f"{base}-{count}")
    return result


def link_faults(root, path):
    text = path.read_text(encoding="utf-8")
    where = path.relative_to(root)
    for number, line, fenced in prose_lines(text):
        if fenced:
            continue
        outside_code = CODE_SPAN.sub("", line)
        targets = LINK.findall(outside_code) + REFERENCE.findall(outside_code)
        for target in targets:
            if EXTERNAL.match(target):
                continue
            file_part, _, fragment = target.partition("#")
            destination = (path.parent / file_part).resolve() if file_part else path
            if not destination.exists():
                yield f"{where}:{number}: the link to {target} leads nowhere"
            elif fragment and destination.suffix == ".md" and fragment not in anchors(destination):
                yield f"{where}:{number}: {destination.relative_to(root)} has no section #{fragment}"


def source_folders(root):
    return {entry.name for entry in root.iterdir()
            if entry.is_dir() and entry.name not in SKIPPED_FOLDERS
            and (not entry.name.startswith(".") or entry.name == ".ci")}


def named_path_faults(root, path):
    """Paths of the tree in `code` spans, and docs/ paths anywhere."""
    folders = source_folders(root)
    where = path.relative_to(root)
    for number, line, fenced in prose_lines(path.read_text(encoding="utf-8")):
        named = set(DOCS_PATH.findall(line))
        if not fenced:
            for _, span in CODE_SPAN.findall(line):
                for token in span.split():
                    token = token.strip("\"'(),;:")
                    if "/" in token and token.split("/")[0] in folders:
                        named.add(token)
        for name in sorted(named):
            if PLACEHOLDER.search(name):
                continue
            if not (root / name).exists():
                yield f"{where}:{number}: names {name}, which does not exist"


def readme_faults(root):
    readme = (root / "README.md").read_text(encoding="utf-8")
    first_block = re.search(r"^```\w*\n(.*?)^```", readme, re.MULTILINE | re.DOTALL)
    first_heading = re.search(r"^## ", readme, re.MULTILINE)
    if not first_block or (first_heading and first_heading.start() < first_block.start()):
        yield "README.md: the set-up commands are not its first block"
        return
    commands = [line.split("#")[0].strip() for line in first_block.group(1).splitlines()]
    commands = [command for command in commands if command]
    for command in commands:
        scripts = [word for word in command.split() if word.endswith(".sh")]
        if not scripts or not all((root / script).is_file() for script in scripts):
            yield f"README.md: the set-up command `{command}` names no script of the tree"
    for command in ci_commands(root):
        if command not in commands:
            yield f"README.md: .ci/run runs `{command}`, which is not among its set-up commands"
    linked = {(root / target.partition("#")[0]).resolve()
              for target in LINK.findall(readme) if not EXTERNAL.match(target)}
    for document in sorted((root / "docs").glob("*.md")):
        if document.resolve() not in linked:
            yield f"README.md: docs/{document.name} is not linked from the README"


def ci_commands(root):
    """The commands .ci/run runs, without its shell's own settings."""
    commands = []
    for line in (root / ".ci" / "run").read_text(encoding="utf-8").splitlines():
        line = line.split("#")[0].strip()
        if not line or re.match(r"^(set|cd|shopt|export)\b", line):
            continue
        commands.append(re.sub(r"^exec\s+", "", line))
    if not commands:
        sys.exit(".ci/run runs no command this check can read")
    return commands


def version_faults(root):
    cmake = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    version = re.search(r"project\(\s*Tarvix\s+VERSION\s+([0-9.]+)", cmake)
    if not version:
        yield "CMakeLists.txt names no project VERSION"
        return
    version = version.group(1)
    debian = (root / "packaging" / "changelog").read_text(encoding="utf-8").splitlines()[0]
    debian_version = re.match(r"^tarvix \(([0-9.]+)-(\d+)\)", debian)
    if not debian_version or debian_version.group(1) != version:
        yield f"packaging/changelog starts with `{debian}`, not version {version}"
    else:
        packaging = (root / "packaging" / "CMakeLists.txt").read_text(encoding="utf-8")
        release = re.search(r"CPACK_DEBIAN_PACKAGE_RELEASE\s+(\d+)", packaging)
        if not release or release.group(1) != debian_version.group(2):
            yield (f"packaging/CMakeLists.txt's CPACK_DEBIAN_PACKAGE_RELEASE is not the "
                   f"changelog's revision {debian_version.group(2)}")
    changelog = (root / "CHANGELOG.md").read_text(encoding="utf-8")
    sections = re.findall(r"^## \[([^\]]+)\](.*)$", changelog, re.MULTILINE)
    if not sections or sections[0][0] != "Unreleased":
        yield "CHANGELOG.md does not start with an [Unreleased] section"
    released = [(name, rest) for name, rest in sections if name != "Unreleased"]
    if not released:
        yield "CHANGELOG.md records no released version"
        return
    latest, rest = released[0]
    if latest != version:
        yield f"CHANGELOG.md's latest version is {latest}, CMakeLists.txt's {version}"
    if not re.match(r"^ - \d{4}-\d{2}-\d{2}$", rest):
        yield f"CHANGELOG.md's [{latest}] is not dated ` - YYYY-MM-DD`"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()
    faults = []
    documents = list(markdown_files(root))
    for path in documents:
        faults += link_faults(root, path)
        faults += named_path_faults(root, path)
    faults += readme_faults(root)
    faults += version_faults(root)
    return tarvix_test.report(faults, f"{len(documents)} Markdown files: {len(faults)} faults")


if __name__ == "__main__":
    sys.exit(main())
