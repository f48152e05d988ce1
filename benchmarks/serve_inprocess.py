"""The gateway path of ``pulsaro serve`` in one process, without sockets: the event loop's CPU per batch.

Usage::

    WARM=12 python benchmarks/serve_inprocess.py [streams [seconds]]

Opens ``streams`` streams (default 10,000) in one :class:`Registry`
(``--method both``) and feeds each one second a second for ``seconds``
seconds (default 20), through binary gateway messages of 100 streams each,
as :func:`pulsaro_tools.serve.app._Gateway.answers` takes them: the message
parsed, every entry's batch begun (the analyzer's second; the tracker
core's update handed to the worker thread, which runs beside the loop as
in the service), the updates' results taken back, the answer's JSON.  The
loop thread's CPU time (``time.thread_time``) is counted from the second
``WARM`` on (default 3; 12 or more to measure the tracker past its first
estimates) and printed per batch, split into parse / start / finish /
JSON, with the cyclic garbage collector's share and its collections.
``GCMODE=freeze`` freezes what start-up made, as the service does.
``STATE=FILE.sqlite`` saves every stream there every 5 s, as the service's
periodic saves do (paced; their pickling runs in the loop between the
messages and counts in its CPU, mostly under finish, where the loop waits).
It prints figures and asserts nothing.
"""

import asyncio
import gc
import os
import sys
import time
from typing import Any, Dict, List, Optional

import numpy as np

from pulsaro_tools.serve.protocol import StreamSettings, answer_json, encode_binary, encode_gateway, gateway_entry, \
    parse_gateway
from pulsaro_tools.serve.registry import Pending, Registry

GATEWAY = 100   # streams per message


def _watch_gc(spent: List[float], counts: List[int]) -> None:
    began = [0.0]

    def callback(phase: str, info: Dict[str, Any]) -> None:
        if phase == "start":
            began[0] = time.perf_counter()
        else:
            spent[0] += time.perf_counter() - began[0]
            counts[info["generation"]] += 1

    gc.callbacks.append(callback)


SAVE_EVERY = 5   # seconds, with STATE


async def run(streams: int, seconds: int, warm: int, freeze: bool, state: Optional[str] = None) -> None:
    rng = np.random.default_rng(1)
    t = np.arange(50 * 60) / 50
    ppg = 1000 + 100 * np.sin(2 * np.pi * 1.4 * t) + rng.normal(0, 5, t.size)
    acc = np.column_stack([rng.normal(0, .3, t.size), rng.normal(0, .3, t.size), 9.81 + rng.normal(0, .3, t.size)])
    ids = [f"dev-{i:05d}" for i in range(streams)]
    if state is not None and os.path.exists(state):
        os.remove(state)
    registry = Registry("both", max_streams=streams + 10, state=state)
    await registry.load()
    saving: "Optional[asyncio.Future[Any]]" = None
    for stream_id in ids:
        registry.open(stream_id, StreamSettings())
    if freeze:
        gc.freeze()
    parts = [0.0] * 4   # parse, start, finish, JSON
    gc_spent, gc_counts = [0.0], [0, 0, 0]
    _watch_gc(gc_spent, gc_counts)
    loop_cpu, batches = 0.0, 0
    for second in range(seconds):
        j = second % 60
        messages = [encode_gateway([gateway_entry(s, encode_binary(second, ppg[j * 50:(j + 1) * 50],
                                                                   acc[j * 50:(j + 1) * 50]))
                                    for s in ids[g:g + GATEWAY]]) for g in range(0, streams, GATEWAY)]
        if second == warm:
            parts = [0.0] * 4
            gc_spent[0], gc_counts[:] = 0.0, [0, 0, 0]
            loop_cpu, batches = 0.0, 0
        began = time.thread_time()
        if state is not None and second % SAVE_EVERY == 0:
            saving = asyncio.ensure_future(registry.save(paced=True))
        for message in messages:
            t0 = time.thread_time()
            _, entries = parse_gateway(message)
            t1 = time.thread_time()
            answers: List[Optional[Dict[str, Any]]] = []
            pending: List[Pending] = []
            for entry in entries:
                assert entry.stream is not None and entry.batch is not None
                step = registry.start(entry.stream, entry.batch)
                if isinstance(step, Pending):
                    pending.append(step)
                    answers.append(None)
                else:
                    answers.append({"stream": entry.stream, **step[0]})
            t2 = time.thread_time()
            registry.flush()
            if pending:
                await asyncio.shield(pending[0].done)
                results = pending[0].done.result()
                for k, step in enumerate(pending):
                    answers[k] = {"stream": entries[k].stream, **results[step.place]}
            t3 = time.thread_time()
            answer_json({"answers": answers})
            t4 = time.thread_time()
            for k, spent in enumerate((t1 - t0, t2 - t1, t3 - t2, t4 - t3)):
                parts[k] += spent
            batches += len(entries)
        if saving is not None and second % SAVE_EVERY == SAVE_EVERY - 1:
            await saving
            saving = None
        loop_cpu += time.thread_time() - began
    if saving is not None:
        await saving
    per = 1e6 / max(batches, 1)
    print(f"{streams} streams, gc {'frozen' if freeze else 'as is'}, {'saved' if state else 'not saved'}: loop thread CPU {loop_cpu * per:.1f} us/batch; "
          f"gc {gc_spent[0] * per:.1f} us/batch, collections {gc_counts}; "
          f"parse/start/finish/json: {[round(x * per, 1) for x in parts]}")
    await registry.close()


if __name__ == "__main__":
    asyncio.run(run(int(sys.argv[1]) if len(sys.argv) > 1 else 10_000, int(sys.argv[2]) if len(sys.argv) > 2 else 20,
                    int(os.environ.get("WARM", "3")), os.environ.get("GCMODE", "") == "freeze",
                    os.environ.get("STATE")))
