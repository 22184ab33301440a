#!/usr/bin/env python3
"""The manual pages and the bash completion against the programs' own --help.

    man_and_completion_test.py TARVIX TARVIX_CLI MAN_FOLDER COMPLETION

Each page renders without a warning from man (groff's own checks included);
its OPTIONS are exactly the options that --help lists, and its SYNOPSIS names
every option of --help's usage lines and none that --help does not list. The completion offers every
option of tarvix-cli's --help after "-", files and folders for INPUT and
OUTPUT, and nothing for a number.
"""
import os
import re
import subprocess
import sys
import tempfile

# An option: one or two dashes and a letter, not inside a word ("32-bit",
# "tarvix-cli") nor a number ("-1").
OPTION = re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(args, env=None):
    return subprocess.run(args, capture_output=True, text=True, env=env, check=False)


def help_options(program):
    """The options --help lists, and the options its usage lines name."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = run([program, "--help"], env)
    check(result.returncode == 0, f"{program} --help: status {result.returncode}")
    listed, usage = set(), set()
    in_usage = False
    for line in result.stdout.splitlines():
        if line.startswith("Usage:"):
            in_usage = True
        elif not line.strip():
            in_usage = False
        if in_usage:
            usage.update(OPTION.findall(line))
        elif line.strip().startswith("-"):
            # "  --start N    text", "  -h, --help     text": the names come
            # before the gap that starts the explanation.
            names = re.split(r"\s{2,}", line.strip())[0]
            listed.update(OPTION.findall(names))
    return listed | usage, usage


def man_sections(page):
    """The page as man shows it, by section; and man's warnings."""
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    result = run(["man", "--warnings", "-E", "UTF-8", "-l", page], env)
    check(result.returncode == 0, f"man -l {page}: status {result.returncode}")
    check(result.stderr.strip() == "", f"{page}: man warns:\n{result.stderr}")
    sections, name = {}, None
    for line in result.stdout.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line.strip()
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def man_options(page):
    sections = man_sections(page)
    check("OPTIONS" in sections and "SYNOPSIS" in sections, f"{page}: no OPTIONS or SYNOPSIS")
    # The entries of OPTIONS start at the section's indent with a dash; their
    # explanations are indented further.
    headings = [l for l in sections.get("OPTIONS", []) if re.match(r"^ {7}-", l)]
    listed = set()
    for heading in headings:
        listed.update(OPTION.findall(heading))
    synopsis = set()
    for line in sections.get("SYNOPSIS", []):
        synopsis.update(OPTION.findall(line))
    return listed, synopsis


def completions(completion, line, folder):
    """What bash completion offers at the end of `line`, in `folder`."""
    script = f"""
source /usr/share/bash-completion/bash_completion
source {completion!r}
COMP_LINE={line!r}
COMP_POINT=${{#COMP_LINE}}
read -ra COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
COMPREPLY=()
_tarvix_cli tarvix-cli "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                            cwd=folder, check=False)
    check(result.returncode == 0 and not result.stderr, f"completing {line!r}: {result.stderr}")
    return {word for word in result.stdout.splitlines() if word}


def main():
    tarvix, cli, man_folder, completion = (os.path.abspath(arg) for arg in sys.argv[1:5])
    for program, page in ((tarvix, "tarvix.1"), (cli, "tarvix-cli.1")):
        page_path = os.path.join(man_folder, page)
        if not os.path.exists(page_path):
            failures.append(f"{page_path} was not built (Debian package scdoc)")
            continue
        help_listed, help_usage = help_options(program)
        page_listed, page_synopsis = man_options(page_path)
        check(page_listed == help_listed,
              f"{page} OPTIONS {sorted(page_listed)} != --help {sorted(help_listed)}")
        check(help_usage <= page_synopsis <= help_listed,
              f"{page} SYNOPSIS {sorted(page_synopsis)}: usage {sorted(help_usage)}, "
              f"--help {sorted(help_listed)}")
        print(f"{page}: {len(page_listed)} options in OPTIONS, {len(help_listed)} in --help")

    cli_options, _ = help_options(cli)
    with tempfile.TemporaryDirectory() as folder:
        for name in ("game.exe", "library.dll", "notes.txt"):
            open(os.path.join(folder, name), "w").close()
        os.mkdir(os.path.join(folder, "sub"))
        files = {"game.exe", "library.dll", "notes.txt", "sub"}
        cases = [
            ("tarvix-cli -", cli_options),
            ("tarvix-cli --st", {"--start", "--strict"}),
            ("tarvix-cli --ex", {"--exports"}),
            ("tarvix-cli ", files),
            ("tarvix-cli --dry-run game.exe ", files),
            ("tarvix-cli --exports l", {"library.dll"}),
            ("tarvix-cli --start ", set()),
            ("tarvix-cli --length $10 g", {"game.exe"}),
            ("tarvix-cli -- -", set()),
        ]
        for line, expected in cases:
            offered = completions(completion, line, folder)
            check(offered == expected, f"completing {line!r}: {sorted(offered)}, "
                                       f"not {sorted(expected)}")
        print(f"completion: {len(cases)} command lines as expected")

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
