from __future__ import annotations
import collections.abc
import typing
__all__: list[str] = ['dwt', 'idwt', 'wmaxlev']
def dwt(x: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], wavelet_type: typing.SupportsInt | typing.SupportsIndex) -> tuple[list[float], list[float]]:
    ...
def idwt(arg0: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], arg1: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], arg2: typing.SupportsInt | typing.SupportsIndex, arg3: typing.SupportsInt | typing.SupportsIndex) -> list[float]:
    ...
def wmaxlev(arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex) -> int:
    ...
