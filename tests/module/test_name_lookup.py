"""Names the methods find at call time: np and math through the module
namespace (then the builtins module), at each use."""

import builtins
import math

import numpy as np
import pytest

from helpers import Tracing, module_entries


STDDEV = "pulsaro.HeartRateAnalyzer.calculate_stddev"


@pytest.fixture
def analyzer(pulsaro):
    return pulsaro.HeartRateAnalyzer()


def test_order_of_fetches_and_calls(pulsaro, analyzer, monkeypatch):
    """As interpreter code evaluates `np.mean((np.array(values) - mean) ** 2)`:
    np.mean is fetched before np.array is fetched and called."""
    log = []
    monkeypatch.setattr(pulsaro, "np", Tracing(np, log, "np"))
    monkeypatch.setattr(pulsaro, "math", Tracing(math, log, "math"))
    assert analyzer.calculate_stddev([1.0, 3.0]) == 1.0
    assert log == [
        "get np.mean", "call np.mean",
        "get np.mean", "get np.array", "call np.array", "call np.mean",
        "get math.sqrt", "call math.sqrt",
    ]


def test_np_is_looked_up_at_each_use(pulsaro, analyzer, monkeypatch):
    """np rebound while np.mean is fetched for the variance: the very next
    use of the name, np.array, already finds the new binding."""
    log = []
    second = Tracing(np, log, "second")
    fetches = []

    def rebind_on_second_fetch(proxy, name):
        fetches.append(name)
        if len(fetches) == 2:
            pulsaro.np = second

    monkeypatch.setattr(pulsaro, "np", Tracing(np, log, "first", rebind_on_second_fetch))
    assert analyzer.calculate_stddev([1.0, 3.0]) == 1.0
    assert log == [
        "get first.mean", "call first.mean",
        "get first.mean", "get second.array", "call second.array", "call first.mean",
    ]


def test_builtins_module_is_the_fallback(pulsaro, analyzer, monkeypatch):
    log = []
    monkeypatch.delattr(pulsaro, "math")
    monkeypatch.setattr(builtins, "math", Tracing(math, log, "math"), raising=False)
    assert analyzer.calculate_stddev([1.0, 3.0]) == 1.0
    assert log == ["get math.sqrt", "call math.sqrt"]


@pytest.mark.parametrize("name, line", [("np", 119), ("math", 121)])
def test_missing_name(pulsaro, analyzer, monkeypatch, name, line):
    monkeypatch.delattr(pulsaro, name)
    with pytest.raises(NameError) as info:
        analyzer.calculate_stddev([1.0, 3.0])
    assert type(info.value) is NameError
    assert str(info.value) == f"name '{name}' is not defined"
    assert module_entries(info.value) == [(STDDEV, line)]


def test_rebound_np_is_used_as_found(pulsaro, analyzer, monkeypatch):
    """A replacement without the attribute fails with the interpreter's own
    AttributeError, carried out through the method's entry."""
    monkeypatch.setattr(pulsaro, "np", object())
    with pytest.raises(AttributeError) as info:
        analyzer.calculate_stddev([1.0])
    assert str(info.value) == "'object' object has no attribute 'mean'"
    assert module_entries(info.value) == [(STDDEV, 119)]
