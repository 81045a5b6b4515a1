"""A project in a process of its own: the engine (``python -m velto._engine``), which holds
the runtime and the module's connection and serves them over Arrow Flight, and the client's
stand-in for the connection, which forwards each call to it.

Small calls travel as Flight actions with arguments and results as JSON with tagged values
(never pickles: a served project may be reached from another machine); tables travel as
Arrow record batches, reads by ``do_get`` and writes by ``do_put``.
"""
