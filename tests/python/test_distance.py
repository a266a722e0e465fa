"""Module `distance`: Edit() measures the edit distance of texts and of lists of numbers."""

import math
import random

import pytest

import distance

NAN = float("nan")


@pytest.fixture(scope="module")
def edit():
    return distance.Edit()


def full_table(a, b):
    """Two rows of the dynamic-programming table; slow and plain on purpose."""
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, start=1):
        current = [i]
        for j, y in enumerate(b, start=1):
            if x == y:
                current.append(previous[j - 1])
            else:
                current.append(1 + min(current[j - 1], previous[j - 1], previous[j]))
        previous = current
    return previous[-1]


def text_forms(text):
    """A text as each type that the text overload takes."""
    if isinstance(text, str):
        encoded = text.encode("utf-8")
        return [text, encoded, bytearray(encoded)]
    return [text, bytearray(text)]


def expect_distance(edit, a, b, expected):
    """Both orders, and for text every mix of str, bytes and bytearray."""
    if isinstance(a, (str, bytes)):
        for x in text_forms(a):
            for y in text_forms(b):
                assert edit(x, y) == expected, (x, y)
                assert edit(y, x) == expected, (y, x)
    else:
        assert edit(a, b) == expected
        assert edit(b, a) == expected


@pytest.mark.parametrize(
    ("a", "b", "expected"),
    [
        ("saturday", "sunday", 3),
        ("kitten", "sitting", 3),
        ("sunday", "sunday", 0),
        ("", "abc", 3),
        ("", "", 0),
        ("é", "e", 2),  # one character, two UTF-8 bytes
        ("日本", "日本語", 3),
        (b"abc", "abd", 1),
        ("a\0b", "a\0c", 1),  # a NUL inside is an element like any other
        ("x" * 64 + "a", "x" * 64 + "b", 1),
        ("ab" * 100, "ba" * 100, 2),
    ],
)
def test_texts(edit, a, b, expected):
    expect_distance(edit, a, b, expected)


@pytest.mark.parametrize(
    ("a", "b", "expected"),
    [
        ([1.0, 2.0, 3.0], [1.0, 3.0], 1),
        ([1, 2], [1, 2], 0),  # ints convert to floats
        ([1, 2.5], [1.0, 2], 1),
        ([], [], 0),
        ([], [1.0, 2.0], 2),
        ([NAN], [NAN], 1),  # NaN equals nothing, itself included
        ([NAN, 1.0], [NAN, 1.0], 1),
        ([0.0], [-0.0], 0),
        ([-0.0, 1.0, 0.0], [0.0, 1.0, -0.0], 0),
        ((1.0, 2.0), [2.0], 1),  # a tuple is a sequence too
        ([math.inf, -math.inf], [math.inf, 1e308], 1),
    ],
)
def test_sequences_of_numbers(edit, a, b, expected):
    expect_distance(edit, a, b, expected)


@pytest.mark.parametrize("length", [1, 7, 63, 64, 65, 128, 129, 500, 3000])
def test_random_texts_agree_with_rapidfuzz(edit, length):
    rapidfuzz_levenshtein = pytest.importorskip("rapidfuzz.distance.Levenshtein")
    rng = random.Random(length)
    for alphabet in ("ab", "abcdefghijklmnopqrstuvwxyz", "aé日\x00"):
        a = "".join(rng.choices(alphabet, k=length))
        b = "".join(rng.choices(alphabet, k=rng.randint(max(0, length - 10), length + 10)))
        near = list(a)
        for _ in range(3):
            near[rng.randrange(len(near))] = rng.choice(alphabet)
        for x, y in ((a, b), (a, "".join(near))):
            expected = rapidfuzz_levenshtein.distance(x.encode(), y.encode())
            assert edit(x, y) == expected
            assert edit(y, x) == expected


@pytest.mark.parametrize("length", [5, 64, 65, 300])
def test_random_numbers_agree_with_the_full_table(edit, length):
    rng = random.Random(length)
    values = [0.0, -0.0, NAN, 1.0, 2.5]
    a = rng.choices(values, k=length)
    b = rng.choices(values, k=length + 3)
    expect_distance(edit, a, b, full_table(a, b))


def test_long_texts_with_a_small_distance(edit):
    a = "abc" * 40_000
    b = a[:60_000] + "X" + a[60_001:] + "Y"
    assert edit(a, b) == 2
    assert edit(b, a) == 2


@pytest.mark.parametrize(
    "args",
    [
        ("abc", [1.0, 2.0]),  # text against a list
        ([1.0], b"a"),
        ("abc", None),
        (None, "abc"),
        (None, None),
        ([1.0], None),
        ("\ud800", "a"),  # a lone surrogate has no UTF-8 form
        ("a", "b\udfff"),
        (["a"], ["b"]),
        (1, 2),
        ("abc",),
        ("a", "b", "c"),
    ],
)
def test_arguments_that_fit_no_overload_raise_type_error(edit, args):
    with pytest.raises(TypeError):
        edit(*args)


def test_arguments_are_positional_only(edit):
    with pytest.raises(TypeError):
        edit("a", b="b")


def test_subclasses_measure_like_the_class():
    class Plain(distance.Edit):
        pass

    class Negated(distance.Edit):
        def __call__(self, a, b):
            return -super().__call__(a, b)

    assert Plain()("kitten", "sitting") == 3
    assert Plain()([1.0], [2.0]) == 1
    assert Negated()("kitten", "sitting") == -3


def test_module_offers_only_edit():
    assert [name for name in dir(distance) if not name.startswith("_")] == ["Edit"]
    with pytest.raises(TypeError):
        distance.Edit(1)


class _Unchanged(distance.Edit):
    """Calls on instances of a subclass skip the direct path for two texts."""


def _outcome(call):
    try:
        return call()
    except Exception as error:  # the type is what is compared
        return type(error)


@pytest.mark.parametrize(
    "args",
    [
        ("kitten", "sitting"),
        ("", ""),
        (b"abc", "abd"),
        (bytearray(b"flaw"), b"lawn"),
        ("日本", "日本語"),
        ("a\0b", "a\0c"),
        ("x" * 64 + "a", "x" * 64 + "b"),
        ("ab" * 500, "ba" * 500),
        ([1.0, 2.0, NAN], [1.0, NAN]),
        ((1, 2), [1.0, 2.0]),
        ("\ud800", "a"),
        ("abc", None),
        ("abc", [1.0]),
        ("abc",),
        ("a", "b", "c"),
    ],
)
def test_direct_and_general_call_paths_agree(edit, args):
    # edit(...) takes the direct path for two texts; the bound method and a
    # subclass go through the general overload dispatch.
    direct = _outcome(lambda: edit(*args))
    assert _outcome(lambda: edit.__call__(*args)) == direct
    assert _outcome(lambda: _Unchanged()(*args)) == direct
