"""The command line ``velto``: look into a project, export its data, run a procedure.

::

    velto info PROJECT
    velto show PROJECT NAME
    velto export PROJECT [NAMES...] --to FOLDER|FILE [--format parquet|csv]
    velto run PROJECT PROCEDURE [NAME=VALUE...] [--export NAMES... --to FOLDER|FILE]
    velto --version
    velto serve PROJECT --listen unix:PATH|tcp://HOST:PORT [--token-file FILE]
                [--tls-cert FILE --tls-key FILE]

Each opens the project file on the reference runtime (or the runtime folder given with
``--runtime``), does its one thing and closes it; nothing is written back to the project
file. Failures are reported on standard error as ``velto: ...`` with exit code 1 (2 for a
command line that is not understood). ``python -m velto`` is the same command line.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Literal

import veltopy

from . import _codes
from .errors import ProcedureError, RefusedValueError, VeltoError
from .project import Project
from .snapshot import _write_table

__all__ = ["main"]

_FAILURE = 1


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with ``argv`` (default: the program's arguments) and returns the
    exit code."""
    arguments = _parser().parse_args(argv)
    if arguments.command is _serve:
        served: int = _serve(arguments)
        return served
    try:
        with Project.open(arguments.project, arguments.runtime, replace=False) as project:
            code: int = arguments.command(project, arguments)
            return code
    except (VeltoError, OSError) as error:
        print(f"velto: {error}", file=sys.stderr)
        return _FAILURE


def _serve(arguments: argparse.Namespace) -> int:
    from ._engine import serve  # Flight is loaded only when serving

    try:
        listen = serve.parse_listen(arguments.listen)
        token = os.environ.get("VELTO_TOKEN")
        if arguments.token_file is not None:
            token = arguments.token_file.read_text(encoding="utf-8").strip()
        if (arguments.tls_cert is None) != (arguments.tls_key is None):
            raise ValueError("TLS needs both --tls-cert and --tls-key")
        tls = None if arguments.tls_cert is None else (arguments.tls_cert.read_bytes(),
                                                       arguments.tls_key.read_bytes())
        project = Path(arguments.project).expanduser().resolve()
        if not project.is_file():
            raise ValueError(f"No project file at {project}")
        if arguments.runtime is None:
            import veltopy_reference

            runtime_dir = veltopy_reference.runtime_dir()
        else:
            runtime_dir = os.path.expanduser(arguments.runtime)
        return serve.serve(str(project), runtime_dir, listen, token, tls)
    except (ValueError, VeltoError, OSError) as error:
        print(f"velto: {error}", file=sys.stderr)
        return _FAILURE


def _info(project: Project, arguments: argparse.Namespace) -> int:
    rows = [("NAME", "KIND", "INDICES", "STORAGE", "SIZE")]
    for name in project.identifiers():
        identifier = project[name]
        rows.append((name, identifier.kind, ", ".join(identifier.index_names) or "-",
                     identifier.storage or "-", str(identifier.card)))
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]) - 1)]
    print(f"{arguments.project}: {len(rows) - 1} identifier(s), "
          f"{len(project.procedures())} procedure(s)")
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1])
    for name in project.procedures():
        print(f"procedure {name}({', '.join(project.procedure(name).arguments)})")
    return 0


def _show(project: Project, arguments: argparse.Namespace) -> int:
    identifier = project[arguments.name]
    table = identifier.to_arrow()
    print(repr(identifier).removeprefix("<velto ").removesuffix(">"))
    columns = [_cell_texts(table.column(position).to_pylist())
               for position in range(table.num_columns)]
    rows = [table.column_names] + [list(row) for row in zip(*columns)]
    widths = [max(len(row[column]) for row in rows) for column in range(table.num_columns)]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    return 0


def _cell_texts(values: list[object]) -> list[str]:
    """A column's values as shown: '-' for none, and the moments of a calendar of days as
    dates, as the calendar writes them."""
    moments = [value for value in values if isinstance(value, dt.datetime)]
    if moments and all(moment.time() == dt.time() for moment in moments):
        values = [value.date() if isinstance(value, dt.datetime) else value for value in values]
    return ["-" if value is None else str(value) for value in values]


def _export(project: Project, arguments: argparse.Namespace) -> int:
    _write(project, arguments.names or None, arguments)
    return 0


_Format = Literal["parquet", "csv"]
# The file name endings that make ``--to`` one file rather than a folder.
_FILE_FORMATS: dict[str, _Format] = {".parquet": "parquet", ".csv": "csv"}


def _write(project: Project, names: list[str] | None, arguments: argparse.Namespace) -> None:
    """Writes the named identifiers (all when None) to ``--to``: a folder of files with a
    manifest, or with one identifier a file that ends in .parquet or .csv."""
    target: Path = arguments.to
    file_format = _FILE_FORMATS.get(target.suffix.lower())
    if file_format is None:
        data_format: _Format = arguments.format or "parquet"
        snapshot = project.snapshot(names)
        folder = snapshot.write(target, format=data_format, progress=arguments.progress)
        print(f"{len(snapshot)} identifier(s) written to {folder} as {data_format}")
        return
    if arguments.format not in (None, file_format):
        raise RefusedValueError(f"--to {target} is a {file_format} file, and --format says "
                                f"{arguments.format}: give one of them")
    if names is None or len(names) != 1:
        count = "every identifier" if names is None else f"{len(names)} identifiers"
        raise RefusedValueError(f"--to {target} is one file, for one identifier, and "
                                f"{count} would be written: name one, or give a folder")
    if target.exists():
        raise FileExistsError(f"{target} exists: give a new file name, or remove it first")
    snapshot = project.snapshot(names)
    _write_table(snapshot[names[0]], target, file_format)
    print(f"{names[0]} written to {target} as {file_format}")


def _run(project: Project, arguments: argparse.Namespace) -> int:
    if arguments.procedure not in project.procedures():
        raise ProcedureError(f"No procedure named {arguments.procedure} in {arguments.project} "
                             f"(its procedures: {', '.join(project.procedures()) or 'none'})")
    procedure = project.procedure(arguments.procedure)
    values: dict[str, float | int | str] = {}
    for text in arguments.arguments:
        name, equals, value = text.partition("=")
        if not equals or not name:
            raise ProcedureError(f"Argument {text!r} of {procedure.name} is not NAME=VALUE "
                                 f"(its arguments: {', '.join(procedure.arguments) or 'none'})")
        values[name] = _argument_value(procedure.name, procedure.arguments,
                                       procedure._argument_types, name, value)
    if arguments.export and arguments.to is None:
        raise ProcedureError("--export needs --to FOLDER or --to FILE: where to write what "
                             f"{procedure.name} changed")
    print(procedure(**values))
    if arguments.export:
        # What the procedure changed is kept only in the written files: the project file stays.
        _write(project, arguments.export, arguments)
    return 0


def _argument_value(procedure: str, names: tuple[str, ...], types: list[int], name: str,
                    text: str) -> float | int | str:
    """A command-line argument as the procedure's declared storage wants it."""
    if name not in names:
        return text  # the procedure names the unknown argument itself
    storage = types[names.index(name)] & _codes.ARGUMENT_STORAGE_MASK
    convert: Callable[[str], float | int] | None = {
        _codes.STORAGE_DOUBLE: float, _codes.STORAGE_INT: int}.get(storage)
    if convert is None:
        return text
    try:
        return convert(text)
    except ValueError:
        kind = "a number" if convert is float else "an integer"
        raise ProcedureError(f"Argument {name} of {procedure} is {kind}, not {text!r}") from None


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velto", description="Look into a Velto project, export its data, run a "
        "procedure. Nothing is written back to the project file.")
    parser.add_argument("--version", action="version",
                        version=f"velto {veltopy.__version__} (veltopy, CPython "
                                f"{sys.version_info.major}.{sys.version_info.minor})")
    commands = parser.add_subparsers(required=True, metavar="COMMAND")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("project", metavar="PROJECT", help="the project file")
    common.add_argument("--runtime", metavar="FOLDER",
                        help="the folder of the runtime library (default: the reference "
                             "runtime installed with veltopy)")

    info = commands.add_parser(
        "info", parents=[common], help="list the identifiers and procedures",
        description="Lists the project's identifiers with their kind, indices, storage and "
                    "size (stored values; elements for a set), then its procedures.")
    info.set_defaults(command=_info)

    show = commands.add_parser(
        "show", parents=[common], help="print an identifier's data",
        description="Prints an identifier's description, then its table: its index columns "
                    "and a value column named after it, one row per stored value (a set's "
                    "elements in order; '-' for no element).")
    show.add_argument("name", metavar="NAME", help="the identifier")
    show.set_defaults(command=_show)

    # Where export and run --export write: a folder, or one identifier's file.
    written = argparse.ArgumentParser(add_help=False)
    written.add_argument("--format", choices=("parquet", "csv"),
                        help="the file format (default: parquet, or the ending of --to FILE)")
    written.add_argument("--progress", action=argparse.BooleanOptionalAction,
                         help="show progress, a bar with tqdm installed, else a line on "
                              "standard error (default: on a terminal)")

    export = commands.add_parser(
        "export", parents=[common, written], help="write identifiers to Parquet or CSV files",
        description="Writes each identifier (all of them when none is named; a set's "
                    "elements too) to a file of its own in FOLDER, named after it "
                    "(Demand.parquet), with a manifest.json that lists them (the layout of a "
                    "project snapshot). With one identifier, --to FILE.parquet or FILE.csv "
                    "writes just that file.")
    export.add_argument("names", nargs="*", metavar="NAMES",
                        help="the identifiers to export (default: all)")
    export.add_argument("--to", required=True, type=Path, metavar="FOLDER|FILE",
                        help="a new or empty folder, or a new file ending in .parquet or .csv")
    export.set_defaults(command=_export)

    run = commands.add_parser(
        "run", parents=[common, written], help="run a procedure and print its result",
        description="Runs PROCEDURE with its arguments by name and prints its result; a "
                    "procedure that fails gives exit code 1 and its error on standard error. "
                    "--export NAMES --to FOLDER|FILE then writes those identifiers as the "
                    "procedure left them, as velto export does.")
    run.add_argument("procedure", metavar="PROCEDURE")
    run.add_argument("arguments", nargs="*", metavar="NAME=VALUE",
                     help="an argument of the procedure, by name")
    run.add_argument("--export", nargs="+", metavar="NAME",
                     help="identifiers to write after the run")
    run.add_argument("--to", type=Path, metavar="FOLDER|FILE",
                     help="where --export writes: a new or empty folder, or a new file ending "
                          "in .parquet or .csv")
    run.set_defaults(command=_run)

    served = commands.add_parser(
        "serve", parents=[common], help="serve the project to other processes and machines",
        description="Serves the project until SIGINT or SIGTERM; clients reach it with "
                    "velto.Project.connect(URL, token=...). Over TCP every call needs the "
                    "token, read from --token-file or the environment variable VELTO_TOKEN.")
    served.add_argument("--listen", required=True, metavar="URL",
                        help="unix:PATH, or tcp://HOST:PORT (tcp://:PORT: the loopback "
                             "address)")
    served.add_argument("--token-file", type=Path, metavar="FILE",
                        help="a file that holds the token (default: $VELTO_TOKEN)")
    served.add_argument("--tls-cert", type=Path, metavar="FILE",
                        help="the server's certificate (PEM), for TLS")
    served.add_argument("--tls-key", type=Path, metavar="FILE",
                        help="the certificate's private key (PEM)")
    served.set_defaults(command=_serve)
    return parser


if __name__ == "__main__":
    sys.exit(main())
