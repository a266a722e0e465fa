import math
import random

import pytest

import space

MATRIX_CLASSES = [space.Matrix_Euclidean, space.Matrix_Manhatten, space.Matrix_P_norm]


def test_module_contents_and_factory_order():
    for name in [
        "create_matrix",
        "Matrix_Euclidean",
        "Matrix_Manhatten",
        "Matrix_P_norm",
        "Euclidean",
        "Manhatten",
        "P_norm",
    ]:
        assert hasattr(space, name)
    doc = space.create_matrix.__doc__
    order = [
        doc.index(f"{i}. create_matrix(dravik: space.{name}")
        for i, name in enumerate(["Euclidean"] * 3 + ["Manhatten"] * 3 + ["P_norm"] * 3, start=1)
    ]
    assert order == sorted(order)
    assert doc.count("Distance matrix factory") == 3
    for cls in MATRIX_CLASSES:
        assert cls.__module__ == "space"


@pytest.mark.parametrize("cls", MATRIX_CLASSES)
@pytest.mark.parametrize(
    "args, size", [((), 0), (([1.0, 2.0],), 1), (([[1.0, 2.0], [3.0, 4.0]],), 2), (([],), 1)]
)
def test_constructors_and_repr(cls, args, size):
    m = cls(*args)
    assert len(m) == size
    assert repr(m) == "<Matrix object>"


def test_euclidean_example():
    m = space.Matrix_Euclidean([[0.0, 0.0], [3.0, 4.0]])
    assert m(0, 1) == 5.0 and m(1, 0) == 5.0 and m(1, 1) == 0.0
    assert m[1] == [3.0, 4.0]
    assert m.nn([2.9, 4.1]) == 1
    assert m.knn([0.0, 0.0]) == [(0, 0.0), (1, 5.0)]
    assert m.rnn([0.0, 0.0]) == [(0, 0.0)]
    assert m.knn(k=1, p=[3.0, 4.0]) == [(1, 0.0)]
    assert m.rnn(p=[0.0, 0.0], range=10.0) == [(0, 0.0), (1, 5.0)]
    assert m.insert([[1.0, 1.0], [2.0, 2.0]]) == [2, 3]
    assert m.insert_if([0.0, 0.5], 1.0) == (0, False)
    assert m.insert_if(item=[9.0, 9.0], threshold=1.0) == (4, True)
    assert m.insert_if([[0.0, 0.0], [20.0, 20.0]], 1.0) == [(0, False), (5, True)]
    m[0] = [6.0, 8.0]
    assert m(0, 1) == 5.0 and len(m) == 6
    assert list(m)[:2] == [[6.0, 8.0], [3.0, 4.0]]
    assert m.erase(0) is True
    assert m[0] == [3.0, 4.0] and len(m) == 5


@pytest.mark.parametrize("exponent", [0.0, -0.0, -1.0, float("nan"), float("inf"), -float("inf")])
def test_p_norm_refuses_exponents_not_above_zero(exponent):
    with pytest.raises(ValueError, match="exponent must be a finite number above 0"):
        space.P_norm(exponent)


def test_p_norm_takes_exponents_below_one():
    assert space.create_matrix(space.P_norm(0.5), [[0.0, 0.0], [1.0, 1.0]])(0, 1) == 4.0


def test_distance_functions_choose_the_class():
    items = [[0.0, 0.0], [3.0, 4.0]]
    assert space.Matrix_P_norm(items)(0, 1) == 7.0
    assert space.Matrix_Manhatten(items)(0, 1) == 7.0
    cube = space.create_matrix(space.P_norm(3.0), [[0, 0], [1, 1]])
    assert type(cube) is space.Matrix_P_norm
    assert cube(0, 1) == 2 ** (1 / 3)
    assert space.P_norm(3.0).exponent == 3.0 and space.P_norm().exponent == 1.0
    assert repr(space.P_norm(3.0)) == "P_norm(exponent=3.0)"
    with pytest.raises(AttributeError):
        space.P_norm(3.0).exponent = 2.0
    assert type(space.create_matrix(space.Euclidean(), [1.0])) is space.Matrix_Euclidean
    assert len(space.create_matrix(space.Manhatten(), [])) == 0  # the list form comes first here
    assert len(space.create_matrix(space.Manhatten())) == 0
    with pytest.raises(TypeError):
        space.create_matrix(space.Matrix_Euclidean(), [[1.0]])


def test_bad_ids():
    m = space.Matrix_Euclidean([[0.0], [1.0], [2.0]])
    for call in [lambda: m.erase(5), lambda: m(5, 0), lambda: m.__setitem__(5, [1.0])]:
        with pytest.raises(ValueError, match=r"^no element with such ID:5 >= 3$"):
            call()
    with pytest.raises(ValueError, match=r"^no element with such ID:7 >= 3$"):
        m(0, 7)
    with pytest.raises(IndexError, match=r"^no element with such ID:3 >= 3$"):
        m[3]
    for call in [
        lambda: m.erase(-1),
        lambda: m[-1],
        lambda: m(-1, 0),
        lambda: m.knn([0.0], -1),
        lambda: m.knn([0.0], 2**32),
        lambda: m.insert("ab"),
        lambda: m.insert([["a"]]),
        lambda: m.nn(None),
        lambda: m.rnn([0.0], "far"),
    ]:
        with pytest.raises(TypeError):
            call()
    assert [m[i] for i in range(len(m))] == [[0.0], [1.0], [2.0]]


def test_failed_calls_change_nothing():
    m = space.Matrix_Manhatten([[1.0, 2.0], [3.0, 4.0]])
    for call in [
        lambda: m.insert([1.0]),
        lambda: m.insert([[5.0, 5.0], [1.0]]),
        lambda: m.insert_if([[9.0, 9.0], [1.0]], 0.5),
        lambda: m.__setitem__(0, [1.0]),
        lambda: m.knn([1.0]),
    ]:
        with pytest.raises(ValueError, match="different lengths"):
            call()
    assert list(m) == [[1.0, 2.0], [3.0, 4.0]] and m(0, 1) == 4.0


def test_conversions():
    m = space.Matrix_Euclidean()
    assert m.insert((1, 2)) == 0  # tuple of ints
    assert m.insert({3.0}) == 1  # a set, in the converting pass
    assert m[0] == [1.0, 2.0] and m[1] == [3.0]
    assert m.knn([1, 2], 4_000_000_000)[0] == (0, 0.0)  # a huge k is fine


# One-shot iterators must reach the right overload with all their items.
@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: space.Matrix_Euclidean(r for r in [[5.0], [6.0]]), [[5.0], [6.0]]),
        (lambda: space.Matrix_Euclidean(x for x in [5.0, 6.0]), [[5.0, 6.0]]),
        (lambda: space.create_matrix(space.P_norm(2.0), (x for x in [1.0, 2.0])), [[1.0, 2.0]]),
        (
            lambda: space.create_matrix(space.Euclidean(), zip([1.0, 3.0], [2.0, 4.0])),
            [[1.0, 2.0], [3.0, 4.0]],
        ),
    ],
)
def test_one_shot_iterators_construct(make, expected):
    assert list(make()) == expected


def test_one_shot_iterators_insert():
    m = space.Matrix_Euclidean()
    assert m.insert(r for r in [[5.0], [6.0]]) == [0, 1]
    assert m.insert(x for x in [7.0, 8.0]) == 2
    assert m.insert_if(map(list, [[5.5], [50.0]]), 2.0) == [(0, False), (3, True)]
    assert m.insert_if(iter([60.0]), threshold=2.0) == (4, True)
    assert list(m) == [[5.0], [6.0], [7.0, 8.0], [50.0], [60.0]]
    with pytest.raises(TypeError):
        m.insert(iter([object()]))


def test_non_finite_values():
    nan, inf = float("nan"), float("inf")
    m = space.Matrix_Euclidean([[0.0], [nan], [inf]])
    assert math.isnan(m(0, 1)) and m(0, 2) == inf and math.isnan(m(1, 2))
    assert m.nn([1.0]) == 0
    # A NaN range lets every record pass; the NaN distance ranks after infinity.
    assert [i for i, _ in m.rnn([0.0], nan)] == [0, 2, 1]
    assert m.insert_if([0.0], nan) == (3, True)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([0.0], [1e300], 1e300),
        ([3e300, 0.0], [0.0, -4e300], 5e300),
        (
            [1e308, 1e308],
            [0.0, 0.0],
            math.sqrt(2.0) * 1e308,
        ),  # the sum of squares overflows, the distance not
        ([0.0], [1e-170], 1e-170),
        ([3e-170, 4e-170], [0.0, 0.0], 5e-170),
        ([1e-310], [0.0], 1e-310),  # subnormal
        ([3e-310, 0.0], [0.0, 4e-310], 5e-310),
        ([1e300, 1e-300], [0.0, 0.0], 1e300),
        ([1e-170, 1e-300], [0.0, 0.0], 1e-170),
        ([1e-170, 5.0], [0.0], 1e-170),  # common length only
        ([1e-310, 1e300], [1e-310, 1e300], 0.0),
    ],
)
def test_euclidean_over_the_whole_range(a, b, expected):
    m = space.Matrix_Euclidean([a, b])
    assert m(0, 1) == m(1, 0) == pytest.approx(expected, rel=1e-15, abs=5e-324)
    assert [d for _, d in m.knn(b, 2)] == [0.0, m(0, 1)]


def test_nan_distances_rank_after_every_number():
    nan = float("nan")
    m = space.Matrix_Euclidean([[nan], [1.0], [0.0], [nan], [0.5]])
    assert m.knn([0.0], 2) == [(2, 0.0), (4, 0.5)]
    ranked = m.knn([0.0], 5)
    assert [i for i, _ in ranked] == [2, 4, 1, 0, 3]
    assert math.isnan(ranked[3][1]) and math.isnan(ranked[4][1])
    assert [i for i, _ in m.rnn([0.0], 0.7)] == [2, 4, 0, 3]


def test_random_queries_against_brute_force():
    rng = random.Random(5)
    rows = [[rng.randint(0, 3) for _ in range(3)] for _ in range(150)]
    m = space.Matrix_Euclidean(rows)
    for _ in range(30):
        q = [rng.randint(0, 3) + 0.25 for _ in range(3)]
        ranked = sorted(((i, math.dist(r, q)) for i, r in enumerate(rows)), key=lambda e: e[1])
        assert m.nn(q) == ranked[0][0]
        found = m.knn(q, 12)
        assert [i for i, _ in found] == [i for i, _ in ranked[:12]]
        assert [d for _, d in found] == pytest.approx([d for _, d in ranked[:12]])
        assert [i for i, _ in m.rnn(q, 1.8)] == [i for i, d in ranked if d <= 1.8]
