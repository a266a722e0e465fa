from __future__ import annotations
import collections.abc
import typing
__all__: list[str] = ['Edit']
class Edit:
    @typing.overload
    def __call__(self, arg0: str | bytes | bytearray, arg1: str | bytes | bytearray) -> int:
        ...
    @typing.overload
    def __call__(self, arg0: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], arg1: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> int:
        ...
    @typing.overload
    def __call__(self, arg0: str, arg1: str) -> int:
        ...
    def __init__(self) -> None:
        ...
