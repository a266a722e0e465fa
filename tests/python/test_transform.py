import array
import math

import numpy as np
import pytest

import transform

WAVELETS = range(1, 11)
S2 = math.sqrt(2.0)
# Short signals (mirrored more than once), the shortest full-length ones for
# every filter, odd and even lengths, and a few long ones.
LENGTHS = list(range(1, 42)) + [63, 64, 100, 101, 1000, 1023]


AMPLITUDE = 100.0


def signal(length, seed):
    return np.random.default_rng(seed).uniform(-AMPLITUDE, AMPLITUDE, length).tolist()


def assert_close(actual, expected, tolerance):
    assert len(actual) == len(expected)
    difference = np.max(np.abs(np.asarray(actual) - np.asarray(expected)), initial=0.0)
    assert difference <= tolerance, difference


def impulse_response(n, position, length=40):
    """dwt of a unit impulse: away from the edges, output i of each branch is
    the analysis filter's tap 2i - (position - 1) (the causal convolution
    keeps the odd samples)."""
    x = [0.0] * length
    x[position] = 1.0
    return transform.dwt(x, n)


def analysis_filters(n):
    """Both decomposition filters, read back from the responses to two impulses."""
    taps = 2 * n
    low, high = [None] * taps, [None] * taps
    for position in (20, 21):
        approximation, detail = impulse_response(n, position)
        for i, (a, d) in enumerate(zip(approximation, detail)):
            k = 2 * i - (position - 1)
            if 0 <= k < taps:
                low[k], high[k] = a, d
    return low, high


def test_module_surface():
    names = [name for name in vars(transform) if not name.startswith("_")]
    assert names == ["dwt", "idwt", "wmaxlev", "wavedec", "waverec"]
    # dwt, idwt and wmaxlev carry no docstring: only the generated signature
    # lines (one per overload). wavedec and waverec explain themselves.
    for name in names:
        doc = getattr(transform, name).__doc__.strip()
        lines = [line for line in doc.splitlines() if line]
        if len(lines) == 1:
            assert lines[0].startswith(name + "(")
            continue
        assert lines[:2] == [f"{name}(*args, **kwargs)", "Overloaded function."]
        signatures = [line for line in lines[2:] if line[:1].isdigit()]
        assert all(line.startswith(f"{k}. {name}(") for k, line in enumerate(signatures, start=1))
        explained = len(lines) - 2 - len(signatures)
        assert explained == (0 if name in ("dwt", "idwt") else 1), name
    assert "x: " in transform.dwt.__doc__ and "wavelet_type: " in transform.dwt.__doc__


@pytest.mark.parametrize(
    "x, approximation, detail",
    [
        ([1, 2, 3, 4], [3 / S2, 7 / S2], [-1 / S2, -1 / S2]),
        # The repeated edge sample makes the last pair (5, 5).
        ([1, 2, 3, 4, 5], [3 / S2, 7 / S2, 10 / S2], [-1 / S2, -1 / S2, 0.0]),
        ([2.5], [5 / S2], [0.0]),
    ],
)
def test_haar_values(x, approximation, detail):
    a, d = transform.dwt(x, 1)
    assert_close(a, approximation, 1e-15)
    assert_close(d, detail, 1e-15)


def test_filters_of_two_vanishing_moments():
    s3 = math.sqrt(3.0)
    a, b, c, d = ((k + s3 * sign) / (4 * S2) for k, sign in ((1, 1), (3, 1), (3, -1), (1, -1)))
    low, high = analysis_filters(2)
    assert_close(low, [d, c, b, a], 1e-12)
    assert_close(high, [-a, b, -c, d], 1e-12)
    # idwt of a single coefficient with size F is the synthesis filter itself.
    assert_close(transform.idwt([1.0], [0.0], 2, 4), [a, b, c, d], 1e-12)
    assert_close(transform.idwt([0.0], [1.0], 2, 4), [d, -c, b, -a], 1e-12)


def test_haar_filters_are_exact():
    t = 0.5 * 1.4142135623730951
    assert analysis_filters(1) == ([t, t], [-t, t])
    assert transform.idwt([1.0], [0.0], 1, 2) == [t, t]
    assert transform.idwt([0.0], [1.0], 1, 2) == [t, -t]


@pytest.mark.parametrize("n", WAVELETS)
def test_filter_bank_properties(n):
    low, high = analysis_filters(n)
    assert sum(low) == pytest.approx(S2, abs=1e-10)
    assert sum(high) == pytest.approx(0.0, abs=1e-10)
    # The synthesis filters are the analysis filters reversed.
    assert transform.idwt([1.0], [0.0], n, 2 * n) == low[::-1]
    assert transform.idwt([0.0], [1.0], n, 2 * n) == high[::-1]


@pytest.mark.parametrize(
    "v, n, expected",
    [(10, 2, 6), (7, 4, 7), (19, 10, 19), (1, 1, 1), (2, 1, 1), (1, 10, 10), (1000, 4, 503), (1001, 1, 501)],
)
def test_output_lengths(v, n, expected):
    a, d = transform.dwt([1.0] * v, n)
    assert (len(a), len(d)) == (expected, expected) == ((v + 2 * n - 1) // 2,) * 2


@pytest.mark.parametrize("n", WAVELETS)
@pytest.mark.parametrize("v", LENGTHS)
def test_perfect_reconstruction(n, v):
    x = signal(v, seed=1000 * n + v)
    a, d = transform.dwt(x, n)
    y = transform.idwt(a, d, n, v)
    assert all(type(value) is float for value in y)
    assert_close(y, x, 1e-9 * max(abs(value) for value in x))


def test_constant_extension_of_a_single_sample():
    a, d = transform.dwt([3.0], 10)
    assert_close(a, [3.0 * S2] * 10, 1e-12)
    assert_close(d, [0.0] * 10, 1e-12)


@pytest.mark.parametrize(
    "size, wavelet_type, level",
    [
        (8, 1, 3),
        (2, 1, 1),
        (1, 1, 0),
        (1000, 2, 8),
        (7, 4, 0),
        (38, 10, 1),
        (1024, 10, 5),
        (0, 1, 0),
        (-5, 2, 0),
        (100, 11, 0),
        (100, 0, 0),
        (-8, 0, 0),
        (-8, -1, 0),
        (2**31 - 1, 1, 30),
        (-(2**31), 1, 0),
    ],
)
def test_wmaxlev(size, wavelet_type, level):
    assert transform.wmaxlev(size, wavelet_type) == level


def test_idwt_sizes():
    a, d = [1.0, 2.0, 3.0], [4.0, 5.0, 6.0]
    assert transform.idwt(a, d, 2, 0) == []
    # Empty filters: every sum is empty.
    assert transform.idwt(a, d, 0, 4) == [0.0] * 4
    assert transform.idwt([1.0, 2.0], [2.0, 3.0, 4.0], 11, 2) == [0.0] * 2
    t = 0.5 * 1.4142135623730951
    # The whole full convolution (2m + F - 2 = 2 samples) and no more.
    assert transform.idwt([1.0], [0.0], 1, 2) == [t, t]
    # Lists of different lengths are cropped each about its own centre.
    # a = 1 2 3 gives A = t t 2t 2t 3t 3t, cropped to 2t 2t; d = 1 gives D = t -t.
    assert transform.idwt([1.0, 2.0, 3.0], [1.0], 1, 2) == [2 * t + t, 2 * t - t]


# Sequences that are not numpy arrays give lists, as they always did.
SEQUENCE_FORMS = [
    pytest.param(lambda x: list(x), id="list"),
    pytest.param(lambda x: tuple(x), id="tuple"),
    pytest.param(lambda x: (value for value in x), id="generator"),
    pytest.param(lambda x: array.array("d", x), id="array"),
    pytest.param(lambda x: memoryview(array.array("d", x)), id="memoryview"),
]

# numpy arrays of any layout give arrays, equal to those of a contiguous copy.
ARRAY_FORMS = [
    pytest.param(lambda x: np.asarray(x), id="ndarray"),
    pytest.param(lambda x: np.repeat(x, 2)[::2], id="strided-ndarray"),
    pytest.param(lambda x: np.asarray(x[::-1])[::-1], id="negative-stride-ndarray"),
    pytest.param(lambda x: np.asarray(x, dtype=">f8"), id="big-endian-ndarray"),
    pytest.param(
        lambda x: np.frombuffer(b"\0" + np.asarray(x).tobytes(), dtype="f8", offset=1), id="unaligned-ndarray"
    ),
    pytest.param(lambda x: np.ma.masked_array(x), id="masked-array"),
]


@pytest.mark.parametrize("form", SEQUENCE_FORMS)
def test_every_sequence_form_gives_the_same_result(form):
    x = signal(37, seed=5)
    expected = transform.dwt(x, 3)
    assert transform.dwt(form(x), 3) == expected
    a, d = expected
    assert transform.idwt(form(a), form(d), 3, 37) == transform.idwt(a, d, 3, 37)


@pytest.mark.parametrize("form", ARRAY_FORMS)
def test_every_array_form_gives_the_same_arrays(form):
    x = signal(37, seed=5)
    expected_a, expected_d = transform.dwt(np.array(x), 3)
    a, d = transform.dwt(form(x), 3)
    assert type(a) is np.ndarray and type(d) is np.ndarray
    assert a.dtype == np.float64 and np.array_equal(a, expected_a) and np.array_equal(d, expected_d)
    rebuilt = transform.idwt(form(a.tolist()), form(d.tolist()), 3, 37)
    assert np.array_equal(rebuilt, transform.idwt(expected_a, expected_d, 3, 37))


def test_ints_and_keywords():
    x = [1, 2, 3, 4]
    expected = transform.dwt([1.0, 2.0, 3.0, 4.0], 1)
    assert transform.dwt(x, 1) == expected
    assert transform.dwt(tuple(x), 1) == expected
    assert transform.dwt(wavelet_type=1, x=x) == expected
    result = transform.dwt(x, 1)
    assert type(result) is tuple and all(type(part) is list for part in result)
    # Arrays: float32 stays float32, every other real dtype gives float64.
    a, d = transform.dwt(np.array(x), 1)
    assert a.dtype == d.dtype == np.float64
    np.testing.assert_allclose(a, expected[0], rtol=0, atol=1e-15)
    a, d = transform.dwt(np.array(x, dtype=np.float32), 1)
    assert a.dtype == d.dtype == np.float32
    np.testing.assert_allclose(a, expected[0], rtol=1e-6)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: transform.dwt([1.0, 2.0], 2.0), id="float-type"),
        pytest.param(lambda: transform.dwt("1234", 1), id="str-signal"),
        pytest.param(lambda: transform.dwt(b"1234", 1), id="bytes-signal"),
        pytest.param(lambda: transform.dwt([1.0, None], 1), id="none-sample"),
        pytest.param(lambda: transform.dwt([[1.0], [2.0]], 1), id="nested"),
        pytest.param(lambda: transform.dwt(signal=[1.0], wavelet_type=1), id="wrong-keyword"),
        pytest.param(lambda: transform.dwt([1.0], 2**31), id="type-beyond-int32"),
        pytest.param(lambda: transform.idwt([1.0], [1.0], 1, 2.0), id="float-size"),
        pytest.param(lambda: transform.idwt([1.0], [1.0], 1, 2**31), id="size-beyond-int32"),
        pytest.param(lambda: transform.idwt(a=[1.0], d=[1.0], wavelet_type=1, size=2), id="idwt-keywords"),
        pytest.param(lambda: transform.idwt([1.0], [1.0], 1, size=2), id="idwt-size-keyword"),
        pytest.param(lambda: transform.wmaxlev(size=8, wavelet_type=1), id="wmaxlev-keywords"),
        pytest.param(lambda: transform.wmaxlev(8.0, 1), id="wmaxlev-float"),
    ],
)
def test_arguments_that_do_not_convert(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: transform.idwt([], [1.0, 2.0], 2, 2), "vector"),
        (lambda: transform.idwt([1.0, 2.0], [], 2, 2), "vector"),
        (lambda: transform.idwt([1.0, 2.0], [1.0, 2.0], 2, -1), "vector"),
        (lambda: transform.idwt([], [], 0, -5), "vector"),
    ],
)
def test_idwt_length_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "a, d, wavelet_type, size, branch, full",
    [
        ([1.0], [1.0], 1, 2**31 - 1, "approximation", 2),  # refused before 16 GiB are asked for
        ([1.0], [1.0], 1, 3, "approximation", 2),
        ([1.0, 2.0], [1.0], 2, 5, "detail", 4),
        ([1.0, 2.0, 3.0], [1.0], 0, 1, "detail", 0),
    ],
)
def test_idwt_refuses_sizes_beyond_the_full_convolution(a, d, wavelet_type, size, branch, full):
    with pytest.raises(ValueError) as info:
        transform.idwt(a, d, wavelet_type, size)
    assert str(info.value) == (
        f"idwt: size {size} is larger than the full convolution of the {branch} coefficients ({full} samples)"
    )


@pytest.mark.parametrize("wavelet_type", [0, 11, -1, -(2**31)])
def test_dwt_rejects_unsupported_types(wavelet_type):
    with pytest.raises(ValueError, match="1 to 10"):
        transform.dwt([1.0, 2.0, 3.0], wavelet_type)


def test_dwt_rejects_the_empty_signal():
    for empty in ([], (), np.array([])):
        with pytest.raises(ValueError):
            transform.dwt(empty, 2)


# --- PyWavelets as a second oracle -------------------------------------------------------------------
# The stored coefficients are rounded to 14 digits (the row N = 9 is off by
# up to about 2e-11), so results agree to about 1e-10 of the signal's scale.
PYWT_TOLERANCE = 1e-10 * AMPLITUDE


@pytest.mark.parametrize("n", WAVELETS)
def test_dwt_and_idwt_agree_with_pywavelets(n):
    pywt = pytest.importorskip("pywt")
    name = f"db{n}"
    for v in LENGTHS:
        x = signal(v, seed=7 * v + n)
        a, d = transform.dwt(x, n)
        expected_a, expected_d = pywt.dwt(np.asarray(x), name, mode="symmetric")
        assert_close(a, expected_a, PYWT_TOLERANCE)
        assert_close(d, expected_d, PYWT_TOLERANCE)
        size = 2 * len(a) - 2 * n + 2
        expected = pywt.idwt(np.asarray(a), np.asarray(d), name, mode="symmetric")
        assert_close(transform.idwt(a, d, n, size), expected, PYWT_TOLERANCE)


@pytest.mark.parametrize("n", WAVELETS)
def test_wmaxlev_agrees_with_pywavelets(n):
    pywt = pytest.importorskip("pywt")
    for size in list(range(1, 300)) + [1023, 1024, 1025, 10**6, 2**31 - 1]:
        assert transform.wmaxlev(size, n) == pywt.dwt_max_level(size, 2 * n), size
