"""The module boundary: import, docstrings, argument conversion and errors."""

from __future__ import annotations

import array

import pytest

import korvanel

SIGNATURE = "do_sad(arg0: list[int], arg1: int) -> list[int]"
ARGUMENT_ERROR = (
    "do_sad(): incompatible function arguments. The following argument types are supported:\n"
    "    1. (arg0: list[int], arg1: int) -> list[int]\n\nInvoked with: "
)


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class FloatSub(float):
    pass


def test_docstrings_and_module_shape() -> None:
    assert korvanel.__doc__ is None
    assert korvanel.do_sad.__doc__ == SIGNATURE + "\n"
    assert [name for name in dir(korvanel) if not name.startswith("__")] == ["do_sad"]


@pytest.mark.parametrize(
    "samples, limit",
    [
        pytest.param([], 0, id="empty"),
        pytest.param([0, 0, 0], 3, id="three-zeros"),
        pytest.param((1, -1, 2), 3, id="tuple"),
        pytest.param(range(100), 100, id="range"),
        pytest.param(bytearray(b"\x00\x7f\xff"), 3, id="bytearray"),
        pytest.param([-32768, 32767], 2, id="extremes"),
        pytest.param([True, False], 2, id="bools"),
        pytest.param([Index(5), Index(-5)], Index(2), id="index-objects"),
        pytest.param([0] * 10, -1, id="negative-limit"),
        pytest.param([0] * 10, -(2**31), id="lowest-limit"),
        pytest.param(array.array("h", [1, 2, 3]), 3, id="array-h"),
    ],
)
def test_accepted_arguments_without_speech_give_zero(samples: object, limit: object) -> None:
    assert korvanel.do_sad(samples, limit) == [0]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(([32768], 1), {}, id="sample-too-high"),
        pytest.param(([-32769], 1), {}, id="sample-too-low"),
        pytest.param(([1.0], 1), {}, id="float-sample"),
        pytest.param(([FloatSub(2.0)], 1), {}, id="float-subclass-sample"),
        pytest.param((["1"], 1), {}, id="str-sample"),
        pytest.param(("abc", 3), {}, id="str"),
        pytest.param((b"abc", 3), {}, id="bytes"),
        pytest.param(({1, 2}, 2), {}, id="set"),
        pytest.param((5, 1), {}, id="int-samples"),
        pytest.param(([0], 2**31), {}, id="limit-too-high"),
        pytest.param(([0], -(2**31) - 1), {}, id="limit-too-low"),
        pytest.param(([0], 1.0), {}, id="float-limit"),
        pytest.param(([0], "1"), {}, id="str-limit"),
        pytest.param(([0],), {}, id="one-argument"),
        pytest.param(([0], 1, 2), {}, id="three-arguments"),
        pytest.param(([0],), {"arg1": 1}, id="keyword-limit"),
        pytest.param((), {"arg0": [0], "arg1": 1}, id="keywords"),
    ],
)
def test_refused_arguments_raise_pybind11_type_error(args: tuple[object, ...], kwargs: dict[str, object]) -> None:
    with pytest.raises(TypeError) as caught:
        korvanel.do_sad(*args, **kwargs)
    assert str(caught.value).startswith(ARGUMENT_ERROR)


@pytest.mark.parametrize("size, limit", [(0, 1), (40000, 50000), (16000, 16001), (10, 2**31 - 1)])
def test_limit_beyond_the_samples_is_a_value_error(size: int, limit: int) -> None:
    with pytest.raises(ValueError, match=f"^limit {limit} exceeds the number of samples {size}$"):
        korvanel.do_sad([0] * size, limit)


def test_errors_raised_by_the_sequence_propagate() -> None:
    class Broken:
        def __len__(self) -> int:
            return 3

        def __getitem__(self, index: int) -> int:
            raise KeyError("broken item")

    with pytest.raises(KeyError, match="broken item"):
        korvanel.do_sad(Broken(), 3)


def test_each_call_returns_a_new_list_and_leaves_the_input_alone() -> None:
    samples = [0] * 20000
    first = korvanel.do_sad(samples, len(samples))
    first.append(99)
    second = korvanel.do_sad(samples, len(samples))
    assert second == [0] and second is not first
    assert samples == [0] * 20000
