"""transform on numpy arrays: arrays in and out, along any axis, wavedec and
waverec, against PyWavelets (symmetric mode) as the oracle."""

import threading
import time
import warnings

import numpy as np
import pytest

import transform

pywt = pytest.importorskip("pywt")

WAVELETS = range(1, 11)
LENGTHS = list(range(1, 42)) + [63, 64, 100, 101, 1000, 1023]
# Agreement with PyWavelets on signals of amplitude 1 (the targets):
# float64 within 1e-12; float32 within 1e-5 of the largest coefficient.
F64_TOLERANCE = 1e-12
F32_TOLERANCE = 1e-5


def rng(seed):
    return np.random.default_rng(seed)


def unit_signal(shape, seed):
    return rng(seed).uniform(-1.0, 1.0, shape)


def pywt_size(coefficients, n, axis=-1):
    return 2 * coefficients.shape[axis] - 2 * n + 2


def assert_agrees(ours, theirs, tolerance):
    assert type(ours) is np.ndarray
    assert ours.shape == theirs.shape
    assert np.max(np.abs(ours - theirs), initial=0.0) <= tolerance


@pytest.mark.parametrize("n", WAVELETS)
def test_dwt_and_idwt_of_float64_arrays_agree_with_pywavelets(n):
    name = f"db{n}"
    for v in LENGTHS:
        x = unit_signal(v, seed=11 * v + n)
        a, d = transform.dwt(x, n)
        assert a.dtype == d.dtype == np.float64
        expected_a, expected_d = pywt.dwt(x, name, mode="symmetric")
        assert_agrees(a, expected_a, F64_TOLERANCE)
        assert_agrees(d, expected_d, F64_TOLERANCE)
        size = pywt_size(a, n)
        if size >= 1:
            rebuilt = transform.idwt(a, d, n, size)
            assert_agrees(rebuilt, pywt.idwt(a, d, name, mode="symmetric"), F64_TOLERANCE)
        # Rebuilt to the signal's own length it is the signal again.
        np.testing.assert_allclose(transform.idwt(a, d, n, v), x, rtol=0, atol=1e-12)


@pytest.mark.parametrize("n", WAVELETS)
def test_float32_stays_float32_and_agrees_with_pywavelets(n):
    name = f"db{n}"
    for v in LENGTHS:
        x = unit_signal(v, seed=13 * v + n).astype(np.float32)
        a, d = transform.dwt(x, n)
        assert a.dtype == d.dtype == np.float32
        expected_a, expected_d = pywt.dwt(x, name, mode="symmetric")
        scale = max(np.max(np.abs(expected_a)), np.max(np.abs(expected_d)))
        assert_agrees(a, expected_a, F32_TOLERANCE * scale)
        assert_agrees(d, expected_d, F32_TOLERANCE * scale)
        # Computed in double and rounded once: the float64 result, rounded.
        a64, d64 = transform.dwt(x.astype(np.float64), n)
        assert np.array_equal(a, a64.astype(np.float32)) and np.array_equal(d, d64.astype(np.float32))
        size = pywt_size(a, n)
        if size >= 1:
            rebuilt = transform.idwt(a, d, n, size)
            assert rebuilt.dtype == np.float32
            expected = pywt.idwt(a, d, name, mode="symmetric")
            assert_agrees(rebuilt, expected, F32_TOLERANCE * np.max(np.abs(expected)))


def test_other_real_dtypes_give_float64():
    x = np.arange(-20, 21)
    expected = transform.dwt(x.astype(np.float64), 4)
    for dtype in [np.int8, np.int16, np.int32, np.int64, np.float16, np.longdouble]:
        a, d = transform.dwt(x.astype(dtype), 4)
        assert a.dtype == np.float64
        assert np.array_equal(a, expected[0]) and np.array_equal(d, expected[1])
    for dtype in [np.uint8, np.uint16, np.uint32, np.uint64, np.bool_]:
        y = np.abs(x).astype(dtype)
        a, _ = transform.dwt(y, 4)
        assert a.dtype == np.float64
        assert np.array_equal(a, transform.dwt(y.astype(np.float64), 4)[0])
    a, d = transform.idwt(*[np.arange(6, dtype=np.int32)] * 2, 2, 8), None
    assert a.dtype == np.float64
    # float32 with float64: float64.
    a32 = np.arange(6, dtype=np.float32)
    assert transform.idwt(a32, a32.astype(np.float64), 2, 8).dtype == np.float64


def test_outputs_are_new_writable_c_contiguous_arrays():
    x = unit_signal(100_000, seed=3)
    a, d = transform.dwt(x, 2)
    for out in (a, d, transform.idwt(a, d, 2, 100_000)):
        assert type(out) is np.ndarray and out.flags.c_contiguous and out.flags.writeable
        assert not np.shares_memory(out, x)
    a[:] = 0.0  # the two outputs may share one block, but never overlap
    assert np.array_equal(d, transform.dwt(x, 2)[1])
    # A subclass in, a plain array out.
    a, _ = transform.dwt(np.ma.masked_array(x[:10]), 2)
    assert type(a) is np.ndarray


@pytest.mark.parametrize("n", [1, 2, 5, 8])
@pytest.mark.parametrize("shape", [(7, 13), (1, 1), (3, 1, 20), (5, 9, 4)])
def test_every_axis_of_nd_arrays_agrees_with_pywavelets(shape, n):
    x = unit_signal(shape, seed=sum(shape) + n)
    name = f"db{n}"
    for axis in range(-len(shape), len(shape)):
        a, d = transform.dwt(x, n, axis=axis)
        expected_a, expected_d = pywt.dwt(x, name, mode="symmetric", axis=axis)
        assert_agrees(a, expected_a, F64_TOLERANCE)
        assert_agrees(d, expected_d, F64_TOLERANCE)
        size = pywt_size(a, n, axis)
        if size >= 1:
            rebuilt = transform.idwt(a, d, n, size, axis=axis)
            assert_agrees(rebuilt, pywt.idwt(a, d, name, mode="symmetric", axis=axis), F64_TOLERANCE)


def layouts(x):
    """The same values in other memory layouts."""
    yield "c", x
    yield "fortran", np.asfortranarray(x)
    yield "transposed-copy", np.ascontiguousarray(x.T).T
    yield "strided", np.repeat(x, 2, axis=-1)[..., ::2]
    yield "negative", x[::-1, ::-1][::-1, ::-1].copy()[::-1][::-1]
    yield "big-endian", x.astype(">f8")
    yield "float32", x.astype(np.float32)


@pytest.mark.parametrize("axis", [0, 1, -1])
def test_each_slice_is_the_1d_transform_bit_for_bit(axis):
    x = unit_signal((9, 23), seed=4)
    for label, y in layouts(x):
        a, d = transform.dwt(y, 3, axis=axis)
        moved = np.moveaxis(y, axis, -1)
        moved_a, moved_d = np.moveaxis(a, axis, -1), np.moveaxis(d, axis, -1)
        for row in range(moved.shape[0]):
            one_a, one_d = transform.dwt(np.ascontiguousarray(moved[row]), 3)
            assert np.array_equal(moved_a[row], one_a), label
            assert np.array_equal(moved_d[row], one_d), label
        v = y.shape[axis]
        rebuilt = transform.idwt(a, d, 3, v, axis=axis)
        moved_rebuilt = np.moveaxis(rebuilt, axis, -1)
        for row in range(moved.shape[0]):
            one = transform.idwt(np.ascontiguousarray(moved_a[row]), np.ascontiguousarray(moved_d[row]), 3, v)
            assert np.array_equal(moved_rebuilt[row], one), label


def test_wide_arrays_along_either_axis():
    # Enough slices for several blocks of the side-by-side kernels.
    x = unit_signal((300, 260), seed=8)
    for axis in (0, 1):
        a, d = transform.dwt(x, 8, axis=axis)
        expected_a, expected_d = pywt.dwt(x, "db8", mode="symmetric", axis=axis)
        assert_agrees(a, expected_a, F64_TOLERANCE)
        assert_agrees(d, expected_d, F64_TOLERANCE)
        rebuilt = transform.idwt(a, d, 8, x.shape[axis], axis=axis)
        np.testing.assert_allclose(rebuilt, x, rtol=0, atol=1e-12)


def test_idwt_arrays_of_different_lengths_along_the_axis_follow_the_lists():
    a, d = unit_signal(5, 1), unit_signal(3, 2)
    expected = transform.idwt(a.tolist(), d.tolist(), 1, 4)
    table_a = transform.idwt(a, d, 1, 4)  # haar: the filters are exact in both sets
    np.testing.assert_allclose(table_a, expected, rtol=0, atol=1e-15)
    a2, d2 = np.stack([a, a]), np.stack([d, d])
    out = transform.idwt(a2, d2, 1, 4, axis=1)
    assert out.shape == (2, 4) and np.array_equal(out[0], table_a) and np.array_equal(out[1], table_a)


# --- wavedec and waverec ----------------------------------------------------------------------------


@pytest.mark.parametrize("n", WAVELETS)
def test_wavedec_and_waverec_agree_with_pywavelets(n):
    name = f"db{n}"
    for v in [1, 2, 5, 17, 18, 64, 101, 1000, 1023]:
        x = unit_signal(v, seed=v + 100 * n)
        max_level = pywt.dwt_max_level(v, 2 * n)
        for level in sorted({None, 0, 1, max_level, max_level + 1}, key=lambda k: -1 if k is None else k):
            ours = transform.wavedec(x, n, level)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)  # pywt warns of levels above its maximum
                theirs = pywt.wavedec(x, name, mode="symmetric", level=level)
                if len(theirs) > 1:
                    expected = pywt.waverec(theirs, name, mode="symmetric")
            assert [c.shape for c in ours] == [c.shape for c in theirs], (v, level)
            for c, e in zip(ours, theirs):
                assert c.dtype == np.float64
                assert_agrees(c, e, F64_TOLERANCE)
            rebuilt = transform.waverec(ours, n)
            if len(theirs) > 1:
                assert_agrees(rebuilt, expected, F64_TOLERANCE)
            else:
                assert np.array_equal(rebuilt, x)


def test_wavedec_level_none_is_wmaxlev_and_keywords():
    x = unit_signal(1000, 5)
    assert len(transform.wavedec(x, 4)) == transform.wmaxlev(1000, 4) + 1
    assert len(transform.wavedec(data=x, wavelet_type=4, level=None)) == transform.wmaxlev(1000, 4) + 1
    assert len(transform.wavedec(x, 4, 2, axis=0)) == 3
    # Each level is dwt of the approximation before it, bit for bit.
    cA3, cD3, cD2, cD1 = transform.wavedec(x, 4, 3)
    a1, d1 = transform.dwt(x, 4)
    a2, d2 = transform.dwt(a1, 4)
    a3, d3 = transform.dwt(a2, 4)
    for ours, expected in ((cA3, a3), (cD3, d3), (cD2, d2), (cD1, d1)):
        assert np.array_equal(ours, expected)
    # And waverec is idwt level by level.
    assert np.array_equal(
        transform.waverec([cA3, cD3, cD2, cD1], 4),
        transform.idwt(
            transform.idwt(
                transform.idwt(cA3, cD3, 4, 2 * len(cD3) - 6)[: len(cD2)], cD2, 4, 2 * len(cD2) - 6
            )[: len(cD1)],
            cD1,
            4,
            2 * len(cD1) - 6,
        ),
    )


@pytest.mark.parametrize("axis", [0, 1, 2, -1])
def test_wavedec_and_waverec_along_an_axis(axis):
    x = unit_signal((40, 26, 33), seed=9)
    ours = transform.wavedec(x, 3, 2, axis=axis)
    theirs = pywt.wavedec(x, "db3", mode="symmetric", level=2, axis=axis)
    for c, e in zip(ours, theirs):
        assert_agrees(c, e, F64_TOLERANCE)
    rebuilt = transform.waverec(ours, 3, axis=axis)
    assert_agrees(rebuilt, pywt.waverec(theirs, "db3", mode="symmetric", axis=axis), F64_TOLERANCE)
    # float32 in, float32 throughout.
    ours32 = transform.wavedec(x.astype(np.float32), 3, 2, axis=axis)
    assert all(c.dtype == np.float32 for c in ours32)
    assert transform.waverec(ours32, 3, axis=axis).dtype == np.float32
    # A tuple of coefficients does as well as a list.
    assert np.array_equal(transform.waverec(tuple(ours), 3, axis=axis), rebuilt)


def test_wavedec_and_waverec_of_lists_give_lists():
    x = unit_signal(50, 6).tolist()
    coefficients = transform.wavedec(x, 2, 3)
    assert type(coefficients) is list and all(type(c) is list for c in coefficients)
    # The list path is the list dwt repeated, bit for bit.
    a1, d1 = transform.dwt(x, 2)
    a2, d2 = transform.dwt(a1, 2)
    a3, d3 = transform.dwt(a2, 2)
    assert coefficients == [a3, d3, d2, d1]
    rebuilt = transform.waverec(coefficients, 2)
    assert type(rebuilt) is list
    np.testing.assert_allclose(rebuilt, x, rtol=0, atol=1e-9)
    assert transform.wavedec(x, 2, 0) == [x]
    assert transform.waverec([x], 2) == x
    assert len(transform.wavedec(x, 2)) == transform.wmaxlev(50, 2) + 1


# --- bad input ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "array",
    [
        pytest.param(np.ones(8, dtype=complex), id="complex"),
        pytest.param(np.ones(8, dtype=np.complex64), id="complex64"),
        pytest.param(np.array([1.0, 2.0, 3.0], dtype=object), id="object"),
        pytest.param(np.array(["1", "2", "3"]), id="str"),
        pytest.param(np.array([b"1", b"2"]), id="bytes"),
        pytest.param(np.zeros(4, dtype="datetime64[s]"), id="datetime"),
        pytest.param(np.zeros(4, dtype=[("a", "f8")]), id="structured"),
    ],
)
def test_non_real_arrays_raise_type_error(array):
    with pytest.raises(TypeError, match="not supported"):
        transform.dwt(array, 2)
    with pytest.raises(TypeError):
        transform.idwt(array, array, 2, 2)
    with pytest.raises(TypeError):
        transform.wavedec(array, 2)
    with pytest.raises(TypeError):
        transform.waverec([array, array], 2)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: transform.dwt(np.ones(8), 2, axis=1), "axis 1 is out of range for an array of 1 dimension"),
        (lambda: transform.dwt(np.ones((2, 8)), 2, axis=-3), "axis -3 is out of range"),
        (lambda: transform.dwt(np.array(3.0), 2), "out of range for an array of 0 dimensions"),
        (lambda: transform.dwt([1.0, 2.0], 2, axis=1), "axis 1 is out of range"),
        (lambda: transform.idwt(np.ones(4), np.ones(4), 2, 4, axis=2), "axis 2 is out of range"),
        (lambda: transform.wavedec(np.ones(8), 2, axis=-2), "axis -2 is out of range"),
        (lambda: transform.waverec([np.ones(4), np.ones(4)], 2, axis=5), "axis 5 is out of range"),
        (lambda: transform.wavedec(np.ones(8), 2, -1), "level must be 0 or more, got -1"),
        (lambda: transform.wavedec([1.0, 2.0], 2, -3), "level must be 0 or more, got -3"),
        (lambda: transform.dwt(np.ones(8), 0), "wavelet_type must be in 1 to 10, got 0"),
        (lambda: transform.dwt(np.ones(8), 11), "wavelet_type must be in 1 to 10, got 11"),
        (lambda: transform.idwt(np.ones(4), np.ones(4), 0, 4), "wavelet_type must be in 1 to 10, got 0"),
        (lambda: transform.wavedec(np.ones(8), 11), "wavelet_type must be in 1 to 10, got 11"),
        (lambda: transform.wavedec([1.0] * 8, -1), "wavelet_type must be in 1 to 10, got -1"),
        (lambda: transform.waverec([np.ones(4), np.ones(4)], 12), "wavelet_type must be in 1 to 10"),
        (lambda: transform.waverec([[1.0] * 4, [1.0] * 4], 0), "wavelet_type must be in 1 to 10"),
        (lambda: transform.dwt(np.ones((3, 0)), 2), "the signal is empty"),
        (lambda: transform.wavedec(np.ones(0), 2), "the signal is empty"),
        (lambda: transform.idwt(np.ones((2, 4)), np.ones((3, 4)), 2, 4), "do not pair up"),
        (lambda: transform.idwt(np.ones((2, 4)), np.ones(4), 2, 4), "do not pair up"),
        (lambda: transform.idwt(np.ones((4, 2)), np.ones((4, 3)), 2, 4, axis=0), "do not pair up"),
        (lambda: transform.idwt(np.ones(4), np.ones(4), 2, 11), "larger than the full convolution"),
        (lambda: transform.waverec([np.ones(6), np.ones(4)], 2), "do not pair up"),
        (lambda: transform.waverec([np.ones(3), np.ones(4)], 2), "do not pair up"),
        (lambda: transform.waverec([np.ones((2, 4)), np.ones((3, 4))], 2), "do not pair up"),
        (lambda: transform.waverec([np.ones(1), np.ones(1)], 2), "too few"),
        (lambda: transform.waverec([[1.0] * 6, [1.0] * 4], 2), "do not pair up"),
        (lambda: transform.waverec([], 2), "no coefficients"),
    ],
)
def test_bad_arguments_raise_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_idwt_array_length_errors_match_the_lists():
    for a, d, size in [(np.ones(0), np.ones(2), 2), (np.ones(2), np.ones(2), -1)]:
        with pytest.raises(ValueError) as info:
            transform.idwt(a, d, 2, size)
        assert str(info.value) == "vector"


def test_keywords_keep_the_existing_calls():
    a, d = np.ones(4), np.ones(4)
    with pytest.raises(TypeError):
        transform.idwt(a, d, 2, size=4)
    with pytest.raises(TypeError):
        transform.dwt(np.ones(4), 2, -1)  # axis is keyword-only
    with pytest.raises(TypeError):
        transform.dwt(np.ones(4), 2, axis=1.0)
    with pytest.raises(TypeError):
        transform.wavedec(np.ones(4), 2, 1.0)


# --- the interpreter lock -----------------------------------------------------------------------------


def test_large_transforms_release_the_interpreter_lock():
    x = unit_signal(2_000_000, seed=1)
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        best = 0
        for _ in range(5):
            before = counter[0]
            transform.wavedec(x, 10, 6)
            best = max(best, counter[0] - before)
            time.sleep(0.001)
    finally:
        stop.set()
        thread.join()
    # Held, the lock would let the other thread run only between calls.
    assert best > 1000, best
