from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['Euclidean', 'Manhatten', 'Matrix_Euclidean', 'Matrix_Manhatten', 'Matrix_P_norm', 'Node', 'P_norm', 'Tree', 'create_matrix']
class Euclidean:
    def __getstate__(self) -> tuple[int]:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
class Manhatten:
    def __getstate__(self) -> tuple[int]:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
class P_norm:
    def __getstate__(self) -> tuple[int, float]:
        ...
    def __init__(self, exponent: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    @property
    def exponent(self) -> float:
        ...
class Matrix_Euclidean:
    def __call__(self, i: typing.SupportsInt | typing.SupportsIndex, j: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        access a distance by two IDs
        """
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> list[float]:
        """
        access a data record by ID
        """
    def __getstate__(self) -> tuple[int, Euclidean, typing.Any, typing.Any]:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        empty matrix
        """
    @typing.overload
    def __init__(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        Construct a new Matrix with one data record
        """
    @typing.overload
    def __init__(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> None:
        """
        Construct a new Matrix with set of data records
        """
    @typing.overload
    def __init__(self, items: collections.abc.Iterator) -> None:
        ...
    def __len__(self) -> int:
        """
        amount of data records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        change data record by ID
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def erase(self, index: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """
        erase data record from Matrix by ID
        """
    @typing.overload
    def insert(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        append data record to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[int]:
        """
        append set of data records to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Iterator) -> typing.Any:
        ...
    @typing.overload
    def insert_if(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        append data record into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> list[tuple[int, bool]]:
        """
        append data records into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Iterator, threshold: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def knn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex = 10) -> list[tuple[int, float]]:
        """
        find  K nearest neighbours of data record
        """
    def nn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        find nearest neighbour of data record
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows as knn gives them, padded with inf and -1
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the order rnn gives
        """
    def rnn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], range: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> list[tuple[int, float]]:
        """
        find all nearest neighbour in range [0;distance]
        """
class Matrix_Manhatten:
    def __call__(self, i: typing.SupportsInt | typing.SupportsIndex, j: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        access a distance by two IDs
        """
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> list[float]:
        """
        access a data record by ID
        """
    def __getstate__(self) -> tuple[int, Manhatten, typing.Any, typing.Any]:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        empty matrix
        """
    @typing.overload
    def __init__(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        Construct a new Matrix with one data record
        """
    @typing.overload
    def __init__(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> None:
        """
        Construct a new Matrix with set of data records
        """
    @typing.overload
    def __init__(self, items: collections.abc.Iterator) -> None:
        ...
    def __len__(self) -> int:
        """
        amount of data records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        change data record by ID
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def erase(self, index: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """
        erase data record from Matrix by ID
        """
    @typing.overload
    def insert(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        append data record to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[int]:
        """
        append set of data records to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Iterator) -> typing.Any:
        ...
    @typing.overload
    def insert_if(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        append data record into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> list[tuple[int, bool]]:
        """
        append data records into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Iterator, threshold: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def knn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex = 10) -> list[tuple[int, float]]:
        """
        find  K nearest neighbours of data record
        """
    def nn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        find nearest neighbour of data record
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows as knn gives them, padded with inf and -1
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the order rnn gives
        """
    def rnn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], range: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> list[tuple[int, float]]:
        """
        find all nearest neighbour in range [0;distance]
        """
class Matrix_P_norm:
    def __call__(self, i: typing.SupportsInt | typing.SupportsIndex, j: typing.SupportsInt | typing.SupportsIndex) -> float:
        """
        access a distance by two IDs
        """
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> list[float]:
        """
        access a data record by ID
        """
    def __getstate__(self) -> tuple[int, P_norm, typing.Any, typing.Any]:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        empty matrix
        """
    @typing.overload
    def __init__(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        Construct a new Matrix with one data record
        """
    @typing.overload
    def __init__(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> None:
        """
        Construct a new Matrix with set of data records
        """
    @typing.overload
    def __init__(self, items: collections.abc.Iterator) -> None:
        ...
    def __len__(self) -> int:
        """
        amount of data records
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        """
        change data record by ID
        """
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def erase(self, index: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """
        erase data record from Matrix by ID
        """
    @typing.overload
    def insert(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        append data record to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[int]:
        """
        append set of data records to the matrix
        """
    @typing.overload
    def insert(self, items: collections.abc.Iterator) -> typing.Any:
        ...
    @typing.overload
    def insert_if(self, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        """
        append data record into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> list[tuple[int, bool]]:
        """
        append data records into the Matrix only if distance bigger than a threshold
        """
    @typing.overload
    def insert_if(self, items: collections.abc.Iterator, threshold: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def knn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex = 10) -> list[tuple[int, float]]:
        """
        find  K nearest neighbours of data record
        """
    def nn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        """
        find nearest neighbour of data record
        """
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows as knn gives them, padded with inf and -1
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the order rnn gives
        """
    def rnn(self, p: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], range: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> list[tuple[int, float]]:
        """
        find all nearest neighbour in range [0;distance]
        """
class Tree:
    __hash__: typing.ClassVar[None] = None
    @typing.overload
    def __eq__(self, other: Tree) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> typing.Any:
        ...
    def __getitem__(self, id: typing.SupportsInt | typing.SupportsIndex) -> list[float]:
        ...
    def __getstate__(self) -> tuple[int, int, int, numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int32], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], typing.Any, typing.Any]:
        ...
    @typing.overload
    def __init__(self, truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        """
        Empty tree
        """
    @typing.overload
    def __init__(self, p: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], truncate: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        ...
    def __len__(self) -> int:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: typing.Any) -> None:
        ...
    def check_covering(self) -> bool:
        ...
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], ids: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], points: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[int]]:
        ...
    @typing.overload
    def clustering(self, distribution: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], points: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[int]]:
        ...
    def distance(self, a: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], b: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> float:
        ...
    def distance_by_id(self, id1: typing.SupportsInt | typing.SupportsIndex, id2: typing.SupportsInt | typing.SupportsIndex) -> float:
        ...
    def empty(self) -> bool:
        ...
    def erase(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> bool:
        ...
    @typing.overload
    def insert(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        ...
    @typing.overload
    def insert(self, records: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> bool:
        ...
    @typing.overload
    def insert(self, records: collections.abc.Iterator) -> typing.Any:
        ...
    @typing.overload
    def insert_if(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], threshold: typing.SupportsFloat | typing.SupportsIndex) -> tuple[int, bool]:
        ...
    @typing.overload
    def insert_if(self, records: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], threshold: typing.SupportsFloat | typing.SupportsIndex) -> int:
        ...
    @typing.overload
    def insert_if(self, records: collections.abc.Iterator, threshold: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def knn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], k: typing.SupportsInt | typing.SupportsIndex) -> list:
        ...
    def level_size(self) -> int:
        ...
    def nn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> typing.Any:
        ...
    def prepare_search(self) -> bool:
        """
        make the search copy (and its coordinate index) now rather than once searches have earned it; returns whether the tree has one
        """
    def print(self) -> None:
        ...
    def print_levels(self) -> dict[int, int]:
        ...
    def query(self, X: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 1, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        k nearest records of each query: (distances, ids), numpy arrays of shape (m, k), or (k,) for one query; rows as knn gives them, padded with inf and -1
        """
    def query_radius(self, X: typing.Any, r: typing.SupportsFloat | typing.SupportsIndex, *, workers: typing.SupportsInt | typing.SupportsIndex = 1) -> tuple:
        """
        records in range of each query: (ids, distances), lists of numpy arrays, one per query, in the order rnn gives
        """
    def rnn(self, record: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], distance: typing.SupportsFloat | typing.SupportsIndex) -> list:
        ...
    def root(self) -> typing.Any:
        ...
    def size(self) -> int:
        ...
    @typing.overload
    def to_json(self, formatter: collections.abc.Callable[[list[float]], str]) -> str:
        ...
    @typing.overload
    def to_json(self) -> str:
        ...
    def to_vector(self) -> list[list[float]]:
        ...
    @property
    def nbytes(self) -> int:
        """
        bytes the tree holds: nodes, records, child lists, ID index, search copy and coordinate index
        """
    @property
    def search_copy(self) -> bool:
        """
        whether the tree may make a search copy of itself (True by default); False frees it at once
        """
    @search_copy.setter
    def search_copy(self, arg1: bool) -> None:
        ...
class Node:
    def __repr__(self) -> str:
        ...
    @property
    def children(self) -> list:
        ...
    @property
    def id(self) -> int:
        ...
    @property
    def level(self) -> int:
        ...
    @property
    def parent(self) -> typing.Any:
        ...
    @property
    def parent_dist(self) -> float:
        ...
    @property
    def record(self) -> list[float]:
        ...
@typing.overload
def create_matrix(dravik: Euclidean, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> Matrix_Euclidean:
    """
    Distance matrix factory
    """
@typing.overload
def create_matrix(dravik: Euclidean, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> Matrix_Euclidean:
    ...
@typing.overload
def create_matrix(dravik: Euclidean) -> Matrix_Euclidean:
    ...
@typing.overload
def create_matrix(dravik: Manhatten, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> Matrix_Manhatten:
    """
    Distance matrix factory
    """
@typing.overload
def create_matrix(dravik: Manhatten, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> Matrix_Manhatten:
    ...
@typing.overload
def create_matrix(dravik: Manhatten) -> Matrix_Manhatten:
    ...
@typing.overload
def create_matrix(dravik: P_norm, items: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]]) -> Matrix_P_norm:
    """
    Distance matrix factory
    """
@typing.overload
def create_matrix(dravik: P_norm, item: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> Matrix_P_norm:
    ...
@typing.overload
def create_matrix(dravik: P_norm) -> Matrix_P_norm:
    ...
@typing.overload
def create_matrix(dravik: Euclidean, items: collections.abc.Iterator) -> typing.Any:
    ...
@typing.overload
def create_matrix(dravik: Manhatten, items: collections.abc.Iterator) -> typing.Any:
    ...
@typing.overload
def create_matrix(dravik: P_norm, items: collections.abc.Iterator) -> typing.Any:
    ...
