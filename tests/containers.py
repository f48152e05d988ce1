"""Small recordings in the research containers, written with each format's own
library (pyedflib, wfdb, pyarrow, fastavro), for the reader tests and the
damaged-file table.  Values are integers where the format stores integers, so
that a file read back holds exactly the samples written."""

import os
import warnings

import numpy as np

EDF_RANGE = (-32768, 32767)
BDF_RANGE = (-8388608, 8388607)


def write_edf(path, signals, bdf=False, plus=False):
    """``signals``: (label, dimension, rate, values) each; the physical range
    is the digital one, so integer values are stored as they are."""
    import pyedflib

    low, high = BDF_RANGE if bdf else EDF_RANGE
    headers = [dict(label=label, dimension=dim, sample_frequency=rate, physical_min=low, physical_max=high,
                    digital_min=low, digital_max=high, transducer="", prefilter="")
               for label, dim, rate, _ in signals]
    kind = ((pyedflib.FILETYPE_BDFPLUS if plus else pyedflib.FILETYPE_BDF) if bdf
            else (pyedflib.FILETYPE_EDFPLUS if plus else pyedflib.FILETYPE_EDF))
    pyedflib.highlevel.write_edf(str(path), [np.ascontiguousarray(v, dtype=np.float64) for *_, v in signals], headers,
                                 file_type=kind)
    return path


def write_wfdb(folder, name, labels, units, fs, values):
    """A record of integer samples (n, k) at gain 1, baseline 0, format 16."""
    import wfdb

    k = len(labels)
    with warnings.catch_warnings():   # the library's notes on its own dependencies
        warnings.simplefilter("ignore")
        wfdb.wrsamp(name, fs=fs, units=list(units), sig_name=list(labels),
                    d_signal=np.asarray(values, dtype=np.int64).astype(np.int16).reshape(-1, k), fmt=["16"] * k,
                    adc_gain=[1.0] * k, baseline=[0] * k, write_dir=str(folder))
    return os.path.join(str(folder), name)


def write_parquet(path, columns):
    """``columns``: name -> array (or a pyarrow array)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(pa.table(columns), str(path))
    return path


# The wristband's raw-data record, as much of it as the reader takes
# (the export has more sensors beside these).
_SENSOR = [{"name": "timestampStart", "type": "long"}, {"name": "samplingFrequency", "type": "float"}]
_IMU = {"name": "imuParams", "type": {"type": "record", "name": "ImuParams", "fields": [
    {"name": n, "type": "int"} for n in ("physicalMin", "physicalMax", "digitalMin", "digitalMax")]}}
AVRO_SCHEMA = {"type": "record", "name": "RawExport", "namespace": "wristband", "fields": [
    {"name": "enrollment", "type": "string"},
    {"name": "rawData", "type": {"type": "record", "name": "RawData", "fields": [
        {"name": "accelerometer", "type": {"type": "record", "name": "Accelerometer", "fields": _SENSOR + [
            _IMU, {"name": "x", "type": {"type": "array", "items": "int"}},
            {"name": "y", "type": {"type": "array", "items": "int"}},
            {"name": "z", "type": {"type": "array", "items": "int"}}]}},
        {"name": "bvp", "type": {"type": "record", "name": "Bvp", "fields": _SENSOR + [
            {"name": "values", "type": {"type": "array", "items": "float"}}]}}]}}]}
IMU = {"physicalMin": -16, "physicalMax": 16, "digitalMin": -32768, "digitalMax": 32767}


def avro_record(bvp, acc_counts, fs_bvp=64.0, fs_acc=64.0, start_us=1_700_000_000_000_000, acc_start_us=None,
                imu=None):
    x, y, z = (np.asarray(acc_counts)[:, k].astype(int).tolist() for k in range(3))
    return {"enrollment": "dev-1", "rawData": {
        "accelerometer": {"timestampStart": start_us if acc_start_us is None else acc_start_us,
                          "samplingFrequency": fs_acc, "imuParams": dict(imu or IMU), "x": x, "y": y, "z": z},
        "bvp": {"timestampStart": start_us, "samplingFrequency": fs_bvp,
                "values": [float(v) for v in bvp]}}}


def write_avro(path, records, codec="null"):
    import fastavro

    with open(str(path), "wb") as f:
        fastavro.writer(f, fastavro.parse_schema(AVRO_SCHEMA), records, codec=codec)
    return path


def imu_to_g(counts, imu=None):
    imu = imu or IMU
    scale = (imu["physicalMax"] - imu["physicalMin"]) / (imu["digitalMax"] - imu["digitalMin"])
    return imu["physicalMin"] + (np.asarray(counts, dtype=np.float64) - imu["digitalMin"]) * scale
