"""The package `quellmar`: the module's names re-exported in the module's order, the one-token key
helper and what a read with it finds that a plain read does not."""

import numpy as np
import pytest

import quellmar
from conftest import unit
from quellmar import _native, one_token_key

f32 = np.float32


def test_module_names_are_reexported_in_order():
    assert quellmar.__all__ == [*_native.__all__, "one_token_key"]
    for name in _native.__all__:
        assert getattr(quellmar, name) is getattr(_native, name), name
    star = {}
    exec("from quellmar import *", star)
    assert sorted(name for name in star if name != "__builtins__") == sorted(quellmar.__all__)


def header(width):
    h = np.zeros(_native.ENCODING_HEADER_SIZE, f32)
    h[0] = _native.ENCODING_SENTINEL
    h[_native.ENCODING_DIM_IDX] = width
    return h


@pytest.mark.parametrize("key", [[1, 2, 3], np.array([1.0, 2.0, 3.0]), np.array([1, 2, 3], f32)],
                         ids=["list", "float64", "float32"])
def test_one_token_key_is_the_header_then_the_key(key):
    got = one_token_key(key)
    assert got.dtype == f32 and got.ndim == 1
    np.testing.assert_array_equal(got, np.concatenate([header(3), np.array([1, 2, 3], f32)]))


@pytest.mark.parametrize("key, text", [
    (np.ones((2, 3), f32), r"one non-empty row of floats; got shape \(2, 3\)"),
    (np.float32(1.0), r"one non-empty row of floats; got shape \(\)"),
    ([], r"one non-empty row of floats; got shape \(0,\)"),
    (np.concatenate([header(2), np.ones(2, f32)]), "first value is above -1e8; got -1000000000.0"),
    ([-1e8, 1.0], "first value is above -1e8; got -100000000.0"),
], ids=["matrix", "scalar", "empty", "encoded", "sentinel-bound"])
def test_one_token_key_refuses_what_is_no_plain_key(key, text):
    with pytest.raises(ValueError, match=text):
        one_token_key(key)


def test_engine_reads_a_one_token_key_as_its_own_one_row_encoding(engine):
    """The engine's encoding of a one-row token matrix and the helper's give the same read."""
    cells = [engine.mem_write(1, 0, unit(axis, length=axis + 1.0), unit(axis), 1.0, None)
             for axis in range(4)]
    query = unit(2) + 0.5 * unit(3)
    by_matrix = engine.mem_read_tokens(query.reshape(1, -1), 3, None)
    by_helper = engine.mem_read(one_token_key(query), 3, None)
    assert [(r.cell_id, r.score) for r in by_helper] == [(r.cell_id, r.score) for r in by_matrix]
    assert [r.cell_id for r in by_helper][:2] == [cells[2], cells[3]]


def test_one_token_read_finds_a_pack_whose_key_left_the_recent_key_buffer(engine):
    """Once more packs were written after it than the buffer holds, a plain read of a pack's own
    key no longer returns it; the same key as a one-token key does, first."""
    dim, k = 32, 5
    rng = np.random.default_rng(11)
    keys = rng.standard_normal((engine.status()["slb_capacity"] + 1, dim), dtype=f32)
    keys /= np.linalg.norm(keys, axis=1, keepdims=True)
    target = engine.mem_write_pack(1, keys[0], [], 1.0, text="the best match")
    engine.mem_write_batch_packs([(1, key, [], 1.0, None) for key in keys[1:]])

    plain = engine.mem_read_pack(keys[0], k, None)
    assert len(plain) == k and target not in [hit["pack_id"] for hit in plain]
    one_token = engine.mem_read_pack(one_token_key(keys[0]), k, None)
    assert len(one_token) == k
    assert (one_token[0]["pack_id"], one_token[0]["text"]) == (target, "the best match")
