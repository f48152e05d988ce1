"""Mutates recordings of every format the readers take and runs each through
the pipeline: read, put on the 50 Hz clock, analyse, write the table.

A mutated file must end in a result or in a ``RecordingError`` (the console's
one ``pulsaro: error:`` line); any other exception is a fault, and so is a
run that outgrows the address-space bound or the time bound.  Each input runs
in a worker process under ``RLIMIT_AS`` (a MemoryError is a fault too: a small
file must not ask for gigabytes), and a worker that dies or hangs is
reported with the input that did it.  Faulty inputs are saved to the work
folder with their traceback.

    python fuzz/readers_mutate.py SECONDS [WORKERS] [WORK_DIR]

Exits non-zero when a fault was found.
"""

import io
import multiprocessing
import os
import pickle
import random
import resource
import signal
import sys
import tempfile
import time
import traceback
import warnings
import zipfile
from typing import Callable, List, Optional, Tuple

import numpy as np

ADDRESS_SPACE = 2 << 30      # bytes per worker
SECONDS_PER_INPUT = 20       # a worker past this is a hang
MAX_LEN = 1 << 16            # bytes of a mutated input


def _csv_rows(n: int, t0: float = 0.0, step: float = 0.02, quote: bool = False, iso: bool = False) -> str:
    rng = random.Random(n)
    lines = []
    for i in range(n):
        t = t0 + i * step
        cells = ["%.3f" % t if not iso else "2024-06-11T08:%02d:%06.3f" % (int(t // 60) % 60, t % 60),
                 "%d" % (2000 + int(100 * np.sin(2 * np.pi * 1.2 * t)) + rng.randint(0, 3)),
                 "%.3f" % (0.1 * rng.random()), "%.3f" % (0.2 * rng.random()), "%.3f" % (9.8 + 0.1 * rng.random())]
        if quote:
            cells = ['"%s"' % c for c in cells]
        lines.append(",".join(cells))
    return "\n".join(lines) + "\n"


def _npz(compressed: bool) -> bytes:
    t = np.arange(640) / 64.0
    out = io.BytesIO()
    (np.savez_compressed if compressed else np.savez)(
        out, ppg=np.sin(2 * np.pi * 1.2 * t) * 100, acc=np.tile([0.0, 0.0, 9.81], (320, 1)), fs_ppg=64.0,
        fs_acc=32.0, ref_hr=np.full(5, 72.0), ref_window=8.0, ref_step=2.0)
    return out.getvalue()


def _pickle(protocol: int) -> bytes:
    t = np.arange(640) / 64.0
    subject = {"signal": {"wrist": {"BVP": (np.sin(2 * np.pi * 1.2 * t) * 100).reshape(-1, 1),
                                    "ACC": np.tile([0.0, 0.0, 64.0], (320, 1))}},
               "label": np.full(5, 72.0), "subject": "S1"}
    return pickle.dumps(subject, protocol=protocol)


def _e4() -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("BVP.csv", "1495437325.0\n64.0\n" + "".join("%.2f\n" % np.sin(i / 8) for i in range(640)))
        z.writestr("ACC.csv", "1495437325.0,1495437325.0,1495437325.0\n32.0,32.0,32.0\n" + "0,0,64\n" * 320)
        z.writestr("HR.csv", "1495437335.0\n1.0\n" + "72.0\n" * 5)
    return out.getvalue()


def _edf(bdf: bool) -> bytes:
    import pyedflib

    low, high = (-8388608, 8388607) if bdf else (-32768, 32767)
    signals = [("ppg", "", 64, np.sin(np.arange(640) / 8.0) * 1000)]
    signals += [("acc_" + a, "m/s^2", 32, np.full(320, v)) for a, v in zip("xyz", (0.0, 0.0, 9.81))]
    headers = [dict(label=label, dimension=dim, sample_frequency=rate, physical_min=-2000, physical_max=2000,
                    digital_min=low, digital_max=high, transducer="", prefilter="") for label, dim, rate, _ in signals]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "seed.edf")
        pyedflib.highlevel.write_edf(path, [v for *_, v in signals], headers,
                                     file_type=pyedflib.FILETYPE_BDFPLUS if bdf else pyedflib.FILETYPE_EDFPLUS)
        with open(path, "rb") as f:
            return f.read()


def _parquet() -> bytes:
    import pyarrow as pa
    import pyarrow.parquet as pq

    t = np.arange(500)
    out = io.BytesIO()
    pq.write_table(pa.table({"time": pa.array(1718094600000 + 20 * t, pa.timestamp("ms")), "ppg": np.sin(t / 8.0),
                             "acc_x": np.zeros(500), "acc_y": np.zeros(500), "acc_z": np.full(500, 9.81),
                             "ref_hr": np.full(500, 72.0)}), out)
    return out.getvalue()


def _avro(codec: str) -> bytes:
    import fastavro

    def sensor(name: str, fields: List[dict]) -> dict:  # type: ignore[type-arg]
        return {"name": name, "type": {"type": "record", "name": name, "fields": [
            {"name": "timestampStart", "type": "long"}, {"name": "samplingFrequency", "type": "float"}] + fields}}

    imu = {"name": "imuParams", "type": {"type": "record", "name": "imu", "fields": [
        {"name": n, "type": "int"} for n in ("physicalMin", "physicalMax", "digitalMin", "digitalMax")]}}
    ints = {"type": "array", "items": "int"}
    schema = {"type": "record", "name": "export", "fields": [{"name": "rawData", "type": {
        "type": "record", "name": "raw", "fields": [
            sensor("bvp", [{"name": "values", "type": {"type": "array", "items": "float"}}]),
            sensor("accelerometer", [imu] + [{"name": a, "type": ints} for a in "xyz"])]}}]}
    record = {"rawData": {
        "bvp": {"timestampStart": 1700000000000000, "samplingFrequency": 64.0,
                "values": [float(np.sin(i / 8.0)) for i in range(640)]},
        "accelerometer": {"timestampStart": 1700000000000000, "samplingFrequency": 32.0, "x": [0] * 320,
                          "y": [0] * 320, "z": [2048] * 320,
                          "imuParams": {"physicalMin": -16, "physicalMax": 16, "digitalMin": -32768,
                                        "digitalMax": 32767}}}}
    out = io.BytesIO()
    fastavro.writer(out, fastavro.parse_schema(schema), [record], codec=codec)
    return out.getvalue()


def _containers() -> List[Tuple[str, bytes]]:
    """EDF, BDF, Parquet and Avro seeds, where their libraries are installed
    (a WFDB record is two files, which one mutated input cannot be)."""
    found = []
    for suffix, make in ((".edf", lambda: _edf(False)), (".bdf", lambda: _edf(True)), (".parquet", _parquet),
                         (".avro", lambda: _avro("null")), (".avro", lambda: _avro("deflate"))):
        try:
            found.append((suffix, make()))
        except ImportError:
            pass
    return found


def seeds() -> List[Tuple[str, bytes]]:
    """(suffix, bytes) of valid recordings of each format the readers take."""
    header = "t,ppg,acc_x,acc_y,acc_z\n"
    return [
        (".csv", (header + _csv_rows(600)).encode()),
        (".csv", ("time,ppg,X [mg],Y [mg],Z [mg],ref_hr\n"
                  + "".join("%d,%d,10,20,1000,72\n" % (i * 20, 2000 + i % 9) for i in range(600))).encode()),
        (".tsv", (header + _csv_rows(400)).replace(",", "\t").encode()),
        (".csv", ("# logger\n" + header + _csv_rows(400, iso=True)).encode()),
        (".csv", (header.replace("t,", "timestamp_ns,") + "".join(
            "%d,%d,0.1,0.2,9.8\n" % (1718094600000000000 + i * 20000000, 2000 + i % 7) for i in range(400))).encode()),
        (".csv", ('"t","ppg","acc_x","acc_y","acc_z"\n' + _csv_rows(300, quote=True)).encode()),
        (".csv", ("t,ppg1,ppg2,acc_x,acc_y,acc_z\n" + "".join(
            "%.2f,%d,%d,0,0,9.8\n" % (i / 50, 1000 + i % 5, 900 + i % 3) for i in range(400))).encode()),
        (".npz", _npz(False)), (".npz", _npz(True)),
        (".pkl", _pickle(2)), (".pkl", _pickle(4)), (".pkl", _pickle(0)),
        (".zip", _e4()),
    ] + _containers()


INTERESTING = [b"0", b"-1", b"1e308", b"nan", b"inf", b"-0", b"99999999999999999999", b",", b";", b"\t", b"\n",
               b"\r\n", b'"', b"(", b"[", b" ", b"#", b"\xff", b"\x00", b"T", b":", b".", b"e", b"9" * 40,
               b"ppg", b"t", b"acc_x", b"2024-06-11T08:00:00", b"\xe2\x80\x89"]


def mutate(data: bytes, rng: random.Random) -> bytes:
    """A few random edits of ``data``: flips, cuts, copies, interesting tokens."""
    buf = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 3, 8])):
        if not buf:
            buf.extend(rng.choice(INTERESTING))
            continue
        at = rng.randrange(len(buf))
        kind = rng.randrange(8)
        if kind == 0:
            buf[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            buf[at] = rng.randrange(256)
        elif kind == 2:
            del buf[at:at + rng.choice([1, 2, 8, 64, 1024])]
        elif kind == 3:
            buf[at:at] = rng.choice(INTERESTING)
        elif kind == 4:
            span = rng.choice([1, 8, 64, 512])
            buf[at:at] = buf[at:at + span] * rng.choice([2, 3, 17])
        elif kind == 5:
            token = rng.choice(INTERESTING)
            buf[at:at + len(token)] = token
        elif kind == 6:
            del buf[at:]
        else:   # a number that claims much (a zip or pickle length field, an npy dim)
            for_bytes = rng.choice([b"\xff\xff\xff\x7f", b"\x00\x00\x00\x80", b"\xff" * 8])
            buf[at:at + len(for_bytes)] = for_bytes
    return bytes(buf[:MAX_LEN])


def run_one(path: str) -> None:
    """The pipeline on one file, as the console runs it."""
    from pulsaro_tools.errors import RecordingError
    from pulsaro_tools.pipeline import process

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            process(path, "both", table=path + ".hr.csv", show_progress=False)
        except RecordingError:
            pass


# AddressSanitizer reserves terabytes of address space for its shadow memory,
# so under its runtime the bound goes on each allocation instead.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def _worker(jobs: "multiprocessing.Queue[Optional[str]]",
            done: "multiprocessing.Queue[Tuple[int, Optional[str]]]", me: int) -> None:
    if not UNDER_ASAN:
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    while True:
        path = jobs.get()
        if path is None:
            return
        try:
            run_one(path)
            done.put((me, None))
        except BaseException:   # noqa: B902 - every escape is the finding
            done.put((me, traceback.format_exc()))


def campaign(seconds: float, workers: int, work: str) -> int:
    """Mutate and run for ``seconds``; the number of faults found."""
    os.makedirs(work, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=work, prefix="inputs-")
    rng = random.Random(int(os.environ.get("FUZZ_SEED", "1")))
    pool = seeds()
    if UNDER_ASAN:   # the workers are spawned with this environment
        os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=%d"
                                      ":allocator_may_return_null=1" % (ADDRESS_SPACE >> 20)).lstrip(":")
    # One thread per pool, as the intake tests run the console: BLAS and
    # Arrow start a thread per core otherwise, each reserving address space
    # that the bound would count against the input.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")
    context = multiprocessing.get_context("spawn")
    done: "multiprocessing.Queue[Tuple[int, Optional[str]]]" = context.Queue()
    queues = [context.Queue() for _ in range(workers)]
    procs = [context.Process(target=_worker, args=(queues[w], done, w), daemon=True) for w in range(workers)]
    for proc in procs:
        proc.start()
    current = {}                  # worker -> (input path, when it was handed out)
    faults = runs = 0
    deadline = time.monotonic() + seconds
    count = 0

    def submit(worker: int) -> None:
        nonlocal count
        suffix, data = rng.choice(pool)
        if rng.random() < 0.9:
            data = mutate(data, rng)
        path = os.path.join(scratch, "in-%06d%s" % (count, suffix))
        count += 1
        with open(path, "wb") as f:
            f.write(data)
        current[worker] = (path, time.monotonic())
        queues[worker].put(path)

    for w in range(workers):
        submit(w)
    while time.monotonic() < deadline:
        try:
            worker, failure = done.get(timeout=1.0)
        except Exception:   # queue.Empty: look for a hang or a dead worker below
            worker, failure = -1, None
        if worker >= 0:
            path, _ = current.pop(worker)
            runs += 1
            if failure is not None:
                faults += 1
                _keep(work, path, failure)
                submit(worker)
            else:
                for leftover in (path, path + ".hr.csv"):
                    if os.path.exists(leftover):
                        os.unlink(leftover)
                submit(worker)
        now = time.monotonic()
        for w, proc in enumerate(procs):
            if w in current and (not proc.is_alive() or now - current[w][1] > SECONDS_PER_INPUT):
                faults += 1
                _keep(work, current.pop(w)[0], "its worker died (exit %s) or took more than %d s"
                      % (proc.exitcode, SECONDS_PER_INPUT))
                proc.kill()
                proc.join()
                queues[w] = context.Queue()
                procs[w] = context.Process(target=_worker, args=(queues[w], done, w), daemon=True)
                procs[w].start()
                submit(w)
    for proc in procs:
        proc.kill()
    print("readers: %d runs in %.0f s over %d worker(s), %d fault(s)" % (runs, seconds, workers, faults))
    return faults


def _keep(work: str, path: str, what: str) -> None:
    name = os.path.join(work, "fault-" + os.path.basename(path))
    os.replace(path, name)
    with open(name + ".txt", "w") as f:
        f.write(what)
    last = what.strip().splitlines()[-1] if what.strip() else what
    print("readers: fault on %s: %s" % (name, last), file=sys.stderr)


def main(argv: List[str]) -> int:
    import pulsaro_tools.pipeline  # noqa: F401 - a missing install is no finding: fail here, once

    seconds = float(argv[1]) if len(argv) > 1 else 60.0
    workers = int(argv[2]) if len(argv) > 2 else 2
    work = argv[3] if len(argv) > 3 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "build")
    return 1 if campaign(seconds, workers, work) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
