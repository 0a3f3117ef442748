"""The key/value layout converters as Python sees them, each beside its floor.

  - flat_to_paged (NumPy input, copied once) and flat_to_paged_torch (a CPU
    tensor read in place) against the same split done in NumPy: two zeroed
    padded buffers and one slice copy into each;
  - paged_to_flat against np.concatenate of the two leading slices.

Sizes are a model-shaped cache: 8 KV heads of dimension 128, block size 16,
at 512 and 8192 tokens (4 MiB and 64 MiB of float32 per call).

Run:  PYTHONPATH=build/python /usr/bin/python3 bench/python_layout_bench.py
"""
import time

import numpy as np

import _native

HEADS, HEAD_DIM, BLOCK = 8, 128, 16
SEQ_LENS = (512, 8192)

try:
    import torch
except ImportError:  # the torch row is left out
    torch = None


def best_of(function, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def numpy_flat_to_paged(flat, seq_len):
    kv_dim = HEADS * HEAD_DIM
    padded = -(-seq_len // BLOCK) * BLOCK * kv_dim
    part = seq_len * kv_dim
    k_blocks, v_blocks = np.zeros(padded, np.float32), np.zeros(padded, np.float32)
    k_blocks[:part] = flat[:part]
    v_blocks[:part] = flat[part:]
    return k_blocks, v_blocks


def row(name, ours, floor):
    print(f"  {name:<34} {ours * 1e3:9.3f} ms   floor {floor * 1e3:9.3f} ms   ratio {ours / floor:5.2f}")


def main():
    for seq_len in SEQ_LENS:
        flat = np.random.default_rng(seq_len).standard_normal(2 * seq_len * HEADS * HEAD_DIM).astype(np.float32)
        repeat = 30 if seq_len <= 1024 else 8
        print(f"seq_len {seq_len}: {flat.nbytes / 2 ** 20:.0f} MiB flat")
        k_ours, v_ours = _native.flat_to_paged(flat, HEADS, HEAD_DIM, BLOCK)
        k_floor, v_floor = numpy_flat_to_paged(flat, seq_len)
        assert np.array_equal(k_ours, k_floor) and np.array_equal(v_ours, v_floor)

        floor = best_of(lambda: numpy_flat_to_paged(flat, seq_len), repeat)
        row("flat_to_paged (NumPy input)", best_of(lambda: _native.flat_to_paged(flat, HEADS, HEAD_DIM, BLOCK),
                                                   repeat), floor)
        if torch is not None:
            tensor = torch.from_numpy(flat)
            row("flat_to_paged_torch (in place)",
                best_of(lambda: _native.flat_to_paged_torch(tensor, HEADS, HEAD_DIM, BLOCK), repeat), floor)

        part = seq_len * HEADS * HEAD_DIM
        floor = best_of(lambda: np.concatenate([k_ours[:part], v_ours[:part]]), repeat)
        row("paged_to_flat", best_of(lambda: _native.paged_to_flat(k_ours, v_ours, seq_len, HEADS, HEAD_DIM),
                                     repeat), floor)


if __name__ == "__main__":
    main()
