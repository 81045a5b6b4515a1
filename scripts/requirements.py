"""Prints requirements of pyproject.toml, one a line, for the scripts to hand to pip.

    python scripts/requirements.py GROUP...           the ranges of each group
    python scripts/requirements.py --lowest GROUP...  each range's lowest version, pinned

A group is ``build`` (the build system's requirements), ``run`` (the wheel's own
dependencies) or the name of an extra. The ranges live in pyproject.toml and the exact
versions for setup and CI in constraints.txt: scripts install ranges with ``-c
constraints.txt``, and ``--lowest`` pins what the wheel check installs at the bottom of every
range (a range without a lower bound is refused, so none goes untested).
"""

import re
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# "name[extra]>=1.2,<2": the name with its extras, then the lower bound.
_LOWER = re.compile(r"(?P<name>[A-Za-z0-9_.\-]+(\[[^\]]*\])?)\s*[^;]*?>=\s*(?P<low>[^,;\s]+)")


def groups(names: list[str]) -> list[str]:
    with open(ROOT / "pyproject.toml", "rb") as file:
        pyproject = tomllib.load(file)
    project = pyproject["project"]
    known = {"build": pyproject["build-system"]["requires"], "run": project["dependencies"],
             **project["optional-dependencies"]}
    requirements: list[str] = []
    for name in names:
        if name not in known:
            raise SystemExit(f"requirements.py: no group {name!r} in pyproject.toml "
                             f"(groups: {', '.join(known)})")
        requirements += [r for r in known[name] if r not in requirements]
    return requirements


def lowest(requirement: str) -> str:
    match = _LOWER.match(requirement)
    if match is None:
        raise SystemExit(f"requirements.py: {requirement!r} has no lower bound (>=) to test")
    return f"{match['name']}=={match['low']}"


def main(arguments: list[str]) -> None:
    pin_lowest = arguments[:1] == ["--lowest"]
    requirements = groups(arguments[1:] if pin_lowest else arguments)
    print(*(lowest(r) if pin_lowest else r for r in requirements), sep="\n")


if __name__ == "__main__":
    main(sys.argv[1:])
