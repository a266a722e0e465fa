from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['dwt', 'idwt', 'wavedec', 'waverec', 'wmaxlev']
@typing.overload
def dwt(x: numpy.typing.NDArray[numpy.float32], wavelet_type: typing.SupportsInt | typing.SupportsIndex, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]:
    ...
@typing.overload
def dwt(x: numpy.typing.NDArray[typing.Any], wavelet_type: typing.SupportsInt | typing.SupportsIndex, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    ...
@typing.overload
def dwt(x: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], wavelet_type: typing.SupportsInt | typing.SupportsIndex, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> tuple[list[float], list[float]]:
    ...
@typing.overload
def idwt(a: numpy.typing.NDArray[numpy.float32], d: numpy.typing.NDArray[numpy.float32], wavelet_type: typing.SupportsInt | typing.SupportsIndex, size: typing.SupportsInt | typing.SupportsIndex, /, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> numpy.typing.NDArray[numpy.float32]:
    ...
@typing.overload
def idwt(a: numpy.typing.NDArray[typing.Any], d: numpy.typing.NDArray[typing.Any], wavelet_type: typing.SupportsInt | typing.SupportsIndex, size: typing.SupportsInt | typing.SupportsIndex, /, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> numpy.typing.NDArray[numpy.float64]:
    ...
@typing.overload
def idwt(a: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], wavelet_type: typing.SupportsInt | typing.SupportsIndex, size: typing.SupportsInt | typing.SupportsIndex, /, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> list[float]:
    ...
@typing.overload
def wavedec(data: numpy.typing.NDArray[numpy.float32], wavelet_type: typing.SupportsInt | typing.SupportsIndex, level: typing.SupportsInt | typing.SupportsIndex | None = None, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> list[numpy.typing.NDArray[numpy.float32]]:
    """
    Multi-level decomposition along `axis`: [cA_n, cD_n, ..., cD_1], as pywt.wavedec in symmetric mode; level=None is wmaxlev. Arrays in give arrays (float32 kept), lists give lists.
    """
@typing.overload
def wavedec(data: numpy.typing.NDArray[typing.Any], wavelet_type: typing.SupportsInt | typing.SupportsIndex, level: typing.SupportsInt | typing.SupportsIndex | None = None, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> list[numpy.typing.NDArray[numpy.float64]]:
    ...
@typing.overload
def wavedec(data: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], wavelet_type: typing.SupportsInt | typing.SupportsIndex, level: typing.SupportsInt | typing.SupportsIndex | None = None, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> list[list[float]]:
    ...
@typing.overload
def waverec(coeffs: collections.abc.Sequence[numpy.typing.NDArray[numpy.float32]], wavelet_type: typing.SupportsInt | typing.SupportsIndex, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> numpy.typing.NDArray[numpy.float32]:
    """
    Reconstruction from [cA_n, cD_n, ..., cD_1] along `axis`, as pywt.waverec in symmetric mode. Arrays in give an array (float32 kept), lists give a list.
    """
@typing.overload
def waverec(coeffs: collections.abc.Sequence[numpy.typing.NDArray[typing.Any]], wavelet_type: typing.SupportsInt | typing.SupportsIndex, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> numpy.typing.NDArray[numpy.float64]:
    ...
@typing.overload
def waverec(coeffs: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], wavelet_type: typing.SupportsInt | typing.SupportsIndex, *, axis: typing.SupportsInt | typing.SupportsIndex = -1) -> list[float]:
    ...
def wmaxlev(arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex) -> int:
    ...
