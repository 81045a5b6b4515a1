"""The encoding of small calls: JSON with tagged values, and errors that keep their class and
the runtime's code."""

from __future__ import annotations

import base64
import datetime
import json
from typing import Any

import veltopy

from .. import errors

__all__ = ["decode", "encode", "error_payload", "raise_payload"]


class InfoRecord:
    """The engine's description of an identifier, with the module's attribute names."""

    __slots__ = ("data_handle", "dimension", "flags", "me_handle", "me_type",
                 "procedure_args_types", "procedure_handle", "storage_type", "velto_type")

    def __init__(self, fields: dict[str, Any]) -> None:
        for name in self.__slots__:
            value = fields[name]
            setattr(self, name, veltopy.int_vector(value) if isinstance(value, list) else value)


def _tagged(value: object) -> object:
    # Containers first: a dict becomes pairs, so keys keep their types (tuples, times).
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, list):
        return [_tagged(item) for item in value]
    if isinstance(value, tuple):
        return {"t": [_tagged(item) for item in value]}
    if isinstance(value, dict):
        return {"d": [[_tagged(key), _tagged(item)] for key, item in value.items()]}
    if type(value).__module__.startswith("pandas"):
        # pandas' times (nanoseconds, NaT) cross as pandas' times.
        stamp: Any = value
        return {"pd": str(stamp.isoformat()) if stamp == stamp else "NaT"}
    if isinstance(value, datetime.datetime):
        return {"dt": value.isoformat()}
    if isinstance(value, datetime.date):
        return {"date": value.isoformat()}
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"b": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, veltopy.int_vector):
        return {"iv": list(value)}
    if isinstance(value, (veltopy.identifier_info, InfoRecord)):
        return {"info": {name: _tagged(list(getattr(value, name))
                                       if name == "procedure_args_types"
                                       else getattr(value, name))
                         for name in InfoRecord.__slots__}}
    if isinstance(value, veltopy.all_model_identifiers_map):
        return {"d": [[name, _tagged(info)] for name, info in value.items()]}
    if value is NotImplemented:
        return {"ni": True}
    if type(value).__module__ == "numpy" and hasattr(value, "dtype"):
        # A numpy scalar crosses as itself: the module reads its type (a datetime64's unit,
        # an unsigned number), so the engine sees what an in-process call would.
        scalar: Any = value
        kind = scalar.dtype.kind
        return {"np": [scalar.dtype.str, str(scalar) if kind in "mM" else scalar.item()]}
    raise TypeError(f"A {type(value).__name__} cannot be sent to an isolated project's engine: "
                    "give str, numbers, bool, None, dates and times, bytes, or lists, tuples "
                    "and dicts of them")


def _untagged(value: Any) -> Any:
    if isinstance(value, list):
        return [_untagged(item) for item in value]
    if not isinstance(value, dict):
        return value
    ((tag, body),) = value.items()
    if tag == "t":
        return tuple(_untagged(item) for item in body)
    if tag == "d":
        return {_untagged(key): _untagged(item) for key, item in body}
    if tag == "dt":
        return datetime.datetime.fromisoformat(body)
    if tag == "date":
        return datetime.date.fromisoformat(body)
    if tag == "b":
        return base64.b64decode(body)
    if tag == "iv":
        return veltopy.int_vector(body)
    if tag == "info":
        return InfoRecord(body)
    if tag == "ni":
        return NotImplemented
    if tag == "pd":
        import pandas

        return pandas.Timestamp(body)
    if tag == "np":
        import numpy

        dtype, item = body
        return numpy.array(item, dtype=dtype)[()]
    raise ValueError(f"Unknown tag {tag!r} in a message of an isolated project's engine")


def encode(value: object) -> bytes:
    """The message for a value."""
    return json.dumps(_tagged(value), ensure_ascii=False).encode("utf-8")


def decode(message: bytes) -> Any:
    """The value of a message."""
    return _untagged(json.loads(message.decode("utf-8")))


# Python's own exceptions that cross as themselves (a refused argument); any other failure
# crosses as a VeltoError with its class named in the message.
_BUILTIN: dict[str, type[Exception]] = {kind.__name__: kind for kind in (
    TypeError, ValueError, KeyError, IndexError, OverflowError, NotImplementedError)}


def error_payload(error: BaseException) -> bytes:
    """The message for an error raised in the engine: the velto class that stands for it, the
    runtime's code and the text."""
    if isinstance(error, veltopy.VeltoRuntimeError):
        translated = errors.translate(error)
        kind, code, message = type(translated).__name__, translated.code, translated.message
    elif type(error).__name__ in _BUILTIN:
        kind, code, message = type(error).__name__, 0, str(error.args[0]) if error.args else ""
    else:
        kind, code, message = "VeltoError", 0, f"{type(error).__name__}: {error}"
    return encode({"kind": kind, "code": code, "message": message})


def raise_payload(payload: bytes) -> None:
    """Raises the error a message of :func:`error_payload` stands for."""
    fields = decode(payload)
    builtin = _BUILTIN.get(fields["kind"])
    if builtin is not None:
        raise builtin(fields["message"])
    kind = getattr(errors, fields["kind"], None)
    if not (isinstance(kind, type) and issubclass(kind, errors.VeltoError)):
        kind = errors.VeltoError
    raise kind(fields["message"], fields["code"])
