"""dravik: Python-side helpers over the extension modules `space`, `distance` and `transform`.

`dravik.distributed` (needs the optional extra: ``pip install .[distributed]``) spreads a
cover tree over a Dask cluster.
"""

__all__ = ["distributed"]


def __getattr__(name):
    # Imported on first use, so that `import dravik` works without Dask.
    if name == "distributed":
        import importlib

        return importlib.import_module("dravik.distributed")
    raise AttributeError(f"module 'dravik' has no attribute {name!r}")
