"""Prints a digest of the source tree: every file that goes into the wheel's build, by path
and content, leaving out what builds and runs make (build/, dist/, .venv/, caches) and the
version control folder. scripts/wheel.sh writes it beside the wheel it builds, and
scripts/demo.sh installs that wheel when the digest still matches, instead of building.
"""

import hashlib
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# Top-level folders that hold no sources of the wheel.
_SKIPPED_TOP = {".git", ".venv", "build", "dist", "bench", "fuzz", "docs", "tests", ".ci"}
_SKIPPED_ANYWHERE = {"__pycache__", ".pytest_cache", ".mypy_cache"}


def digest(root: Path = ROOT) -> str:
    sha = hashlib.sha256()
    for folder, folders, files in os.walk(root):
        relative = Path(folder).relative_to(root)
        folders[:] = sorted(name for name in folders if name not in _SKIPPED_ANYWHERE
                            and not (relative == Path(".") and name in _SKIPPED_TOP))
        for name in sorted(files):
            path = Path(folder, name)
            sha.update(str(path.relative_to(root)).encode() + b"\0")
            sha.update(path.read_bytes() + b"\0")
    return sha.hexdigest()


if __name__ == "__main__":
    print(digest(Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT))
