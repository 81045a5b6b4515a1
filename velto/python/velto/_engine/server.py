"""The engine's Flight server: runs the calls of the module's connection that velto makes,
one at a time, and sends back their results or errors."""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator
from typing import Any

import pyarrow as pa
import pyarrow.flight as flight
import veltopy

from . import wire

__all__ = ["EngineServer", "SMALL_CALLS"]

# The connection's methods a client may call as actions: what velto uses, nothing else (a
# served project runs no method a client names beyond these).
SMALL_CALLS = frozenset({
    "add_attribute", "add_set_elements", "add_set_values", "add_value", "add_values",
    "data_version", "get_all_model_identifiers", "get_attribute", "get_identifier_info",
    "get_identifier_size", "get_identifier_cardinality", "get_set_values",
    "get_setelement_names", "get_setelement_number", "get_setelement_numbers", "get_value",
    "get_values", "identifier_empty", "journal_begin", "journal_commit", "journal_rollback",
    "remove_set_elements", "run_procedure", "walk_model",
})
TABLE_READS = frozenset({"get_values_dataframe_arrow", "get_values_record_batches"})
TABLE_WRITES = frozenset({"add_values_dataframe_arrow", "multi_add_values_dataframe_arrow"})


def _refusal(error: BaseException) -> flight.FlightServerError:
    # The error travels in extra_info; the text is for a reader of logs only.
    return flight.FlightServerError(str(error), extra_info=wire.error_payload(error))


# The metadata of the client's last message: a write whose stream ends without it (the client
# failed or ended part-way) raises, so that the module puts back what it wrote.
END_OF_WRITE = b"end"


def _until_end(reader: flight.MetadataRecordBatchReader) -> Iterator[pa.RecordBatch]:
    while True:
        try:
            chunk = reader.read_chunk()
        except StopIteration:
            raise ValueError("The client's table ended part-way; nothing of it was kept")
        if chunk.data is not None:
            yield chunk.data
        if chunk.app_metadata is not None and chunk.app_metadata.to_pybytes() == END_OF_WRITE:
            return


class EngineServer(flight.FlightServerBase):  # type: ignore[misc]
    """Serves one connection: small calls as actions, tables by do_get and do_put."""

    def __init__(self, api: veltopy.VeltoAPI, location: str, *, owned: bool,
                 **options: Any) -> None:
        super().__init__(location, **options)
        self._api = api
        # The connection takes one call at a time; a stream's batches take turns with calls.
        self._lock = threading.RLock()
        self._accessors: dict[tuple[str, tuple[str, ...], str], veltopy.value_accessor] = {}
        # A local engine belongs to its client, which may close it; a served one does not.
        self._owned = owned
        self.closed = threading.Event()

    def _run(self, body: Callable[[], Any]) -> Any:
        with self._lock:
            try:
                return body()
            except Exception as error:
                raise _refusal(error) from None

    def do_action(self, context: flight.ServerCallContext,
                  action: flight.Action) -> Iterator[bytes]:
        kind = action.type
        request = wire.decode(action.body.to_pybytes())
        if kind == "call":
            method, arguments, keywords = request
            if method not in SMALL_CALLS:
                raise flight.FlightServerError(f"No call {method} in an engine")
            result = self._run(lambda: getattr(self._api, method)(*arguments, **keywords))
        elif kind == "accessor":
            result = self._run(lambda: self._access(*request))
        elif kind == "close":
            if self._owned:
                self.closed.set()
            result = None
        elif kind == "ping":
            result = None
        else:
            raise flight.FlightServerError(f"No action {kind} in an engine")
        yield wire.encode(result)

    def _access(self, name: str, index_sets: list[str], range_set: str, operation: str,
                key: object, value: object = None) -> object:
        bound = (name, tuple(index_sets), range_set)
        accessor = self._accessors.get(bound)
        if accessor is None:
            accessor = self._accessors[bound] = self._api.value_accessor(name, index_sets,
                                                                         range_set)
        if operation == "get":
            return accessor.get(key)
        if operation == "number":
            return accessor.number(key)
        return accessor.set(key, value)

    def do_get(self, context: flight.ServerCallContext,
               ticket: flight.Ticket) -> flight.FlightDataStream:
        method, arguments, keywords = wire.decode(ticket.ticket)
        if method not in TABLE_READS:
            raise flight.FlightServerError(f"No read {method} in an engine")
        result = self._run(lambda: getattr(self._api, method)(*arguments, **keywords))
        if isinstance(result, pa.Table):
            return flight.RecordBatchStream(result)
        return flight.GeneratorStream(result.schema, self._batches(result))

    def _batches(self, reader: pa.RecordBatchReader) -> Iterator[pa.RecordBatch]:
        # Each batch is read under the lock, so calls may come between two of them.
        while True:
            with self._lock:
                try:
                    batch = reader.read_next_batch()
                except StopIteration:
                    return
                except Exception as error:
                    raise _refusal(error) from None
            yield batch

    def do_put(self, context: flight.ServerCallContext, descriptor: flight.FlightDescriptor,
               reader: flight.MetadataRecordBatchReader,
               writer: flight.FlightMetadataWriter) -> None:
        method, arguments, keywords, place, whole = wire.decode(descriptor.command)
        if method not in TABLE_WRITES:
            raise flight.FlightServerError(f"No write {method} in an engine")
        # A table arrives whole and is written as one, as in-process; a stream batch by batch.
        batches = _until_end(reader)
        table: object = (pa.Table.from_batches(list(batches), reader.schema) if whole
                         else pa.RecordBatchReader.from_batches(reader.schema, batches))
        arguments.insert(place, table)
        self._run(lambda: getattr(self._api, method)(*arguments, **keywords))
