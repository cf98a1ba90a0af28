"""`Quellmar` — LLM-native database kernel for persistent KV cache memory.

The engine is the extension module ``quellmar._native``; its public names are re-exported here,
in its own ``__all__`` order, followed by the package's helper `one_token_key`.
"""

import numpy as np
import numpy.typing as npt

from quellmar import _native
from quellmar._native import *  # noqa: F403
from quellmar._native import __all__ as __all__  # type checkers take the module's names from it

# The module's names, then the helper's, in a new list: the module's own stays as it is.
__all__ = [*__all__, "one_token_key"]


def one_token_key(key: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """The encoded one-token key of the plain key `key`: the 64-float header (the sentinel in
    word 0, the key's width in word `ENCODING_DIM_IDX`, zeros elsewhere), then the key as its
    one row, as float32.

    A read with a plain key (`mem_read_pack`, `mem_read`) answers from the recent-key buffer
    whenever it holds k keys of the key's width, so it sees only the most recently written or
    read keys. The same key passed as `one_token_key(key)` is searched by the per-token stage
    over every key stored, at the price of a slower read.

    Raises ValueError for a key that is not one-dimensional, is empty, or whose first value is
    at or below -1e8 (the mark of an encoded key, which a plain key cannot carry).
    """
    row = np.asarray(key, dtype=np.float32)
    if row.ndim != 1 or row.size == 0:
        raise ValueError(f"a plain key is one non-empty row of floats; got shape {row.shape}")
    if row[0] <= -1e8:
        raise ValueError(f"a plain key's first value is above -1e8; got {row[0]}")
    encoded = np.zeros(_native.ENCODING_HEADER_SIZE + row.size, dtype=np.float32)
    encoded[0] = _native.ENCODING_SENTINEL
    encoded[_native.ENCODING_DIM_IDX] = row.size
    encoded[_native.ENCODING_HEADER_SIZE:] = row
    return encoded
