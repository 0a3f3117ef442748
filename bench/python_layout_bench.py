"""The key/value layout converters as Python sees them, each beside the NumPy
copy that computes the same layout:

  - flat_to_paged (NumPy input) and flat_to_paged_torch (a CPU tensor read in
    place) against np.empty for each padded block buffer, one slice copy of
    K, respectively V, into it and zeros after it (np.zeros would be slower
    here: NumPy asks for huge pages only for the arrays it does not zero);
  - paged_to_flat against np.concatenate of the two leading slices.

The cache is model-shaped: 32 layers, each a flat [K | V] buffer of 8 KV heads
of dimension 128, block size 16, at 512 and 2048 tokens (4 and 16 MiB of
float32 per layer). One pass converts every layer once and keeps all the
results, as a connector holding the whole cache does, so every call writes
into freshly mapped pages. Passes of ours and of NumPy alternate; each figure
is the median over the passes, per call (per layer): time, minor page faults
(getrusage ru_minflt) and the ratio ours / NumPy, the ratio also as the
median of the per-pass ratios.

Run:  PYTHONPATH=build/python /usr/bin/python3 bench/python_layout_bench.py [passes]
"""
import resource
import statistics
import sys
import time

import numpy as np

import _native

LAYERS, HEADS, HEAD_DIM, BLOCK = 32, 8, 128, 16
SEQ_LENS = (512, 2048)

try:
    import torch
except ImportError:  # the torch row is left out
    torch = None


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def one_pass(convert, layers):
    """Converts every layer, keeping every result; (seconds, minor faults) per call."""
    results = []
    faults = minor_faults()
    start = time.perf_counter()
    for layer in layers:
        results.append(convert(layer))
    seconds = time.perf_counter() - start
    faults = minor_faults() - faults
    del results
    return seconds / len(layers), faults / len(layers)


def compare(name, ours, numpy_copy, layers, passes):
    one_pass(ours, layers[:2])  # warm the code paths
    one_pass(numpy_copy, layers[:2])
    ours_runs, numpy_runs = [], []
    for _ in range(passes):
        ours_runs.append(one_pass(ours, layers))
        numpy_runs.append(one_pass(numpy_copy, layers))
    ours_time = statistics.median(t for t, _ in ours_runs)
    numpy_time = statistics.median(t for t, _ in numpy_runs)
    ratios = [o[0] / n[0] for o, n in zip(ours_runs, numpy_runs)]
    print(f"  {name:<32} ours {ours_time * 1e3:7.3f} ms {statistics.median(f for _, f in ours_runs):7.0f} faults"
          f" | NumPy {numpy_time * 1e3:7.3f} ms {statistics.median(f for _, f in numpy_runs):7.0f} faults"
          f" | ratio {ours_time / numpy_time:5.2f} (per pass: median {statistics.median(ratios):5.2f},"
          f" {min(ratios):5.2f}..{max(ratios):5.2f})")


def numpy_flat_to_paged(flat, seq_len):
    kv_dim = HEADS * HEAD_DIM
    padded = -(-seq_len // BLOCK) * BLOCK * kv_dim
    part = seq_len * kv_dim
    k_blocks, v_blocks = np.empty(padded, np.float32), np.empty(padded, np.float32)
    k_blocks[:part] = flat[:part]
    v_blocks[:part] = flat[part:]
    k_blocks[part:] = 0.0
    v_blocks[part:] = 0.0
    return k_blocks, v_blocks


def main():
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 11)


def run(passes):
    print(f"{LAYERS} layers x [K|V] x {HEADS} heads x {HEAD_DIM} head dim, block {BLOCK}; "
          f"median of {passes} passes, per call")
    for seq_len in SEQ_LENS:
        rng = np.random.default_rng(seq_len)
        layers = [rng.standard_normal(2 * seq_len * HEADS * HEAD_DIM, dtype=np.float32) for _ in range(LAYERS)]
        print(f"seq_len {seq_len}: {layers[0].nbytes / 2 ** 20:.0f} MiB flat per layer")
        k_ours, v_ours = _native.flat_to_paged(layers[0], HEADS, HEAD_DIM, BLOCK)
        k_numpy, v_numpy = numpy_flat_to_paged(layers[0], seq_len)
        assert np.array_equal(k_ours, k_numpy) and np.array_equal(v_ours, v_numpy)

        compare("flat_to_paged (NumPy input)", lambda flat: _native.flat_to_paged(flat, HEADS, HEAD_DIM, BLOCK),
                lambda flat: numpy_flat_to_paged(flat, seq_len), layers, passes)
        if torch is not None:
            tensors = [torch.from_numpy(flat) for flat in layers]
            compare("flat_to_paged_torch (in place)",
                    lambda tensor: _native.flat_to_paged_torch(tensor, HEADS, HEAD_DIM, BLOCK),
                    lambda tensor: numpy_flat_to_paged(tensor.numpy(), seq_len), tensors, passes)

        part = seq_len * HEADS * HEAD_DIM
        paged = [numpy_flat_to_paged(flat, seq_len) for flat in layers]
        assert np.array_equal(_native.paged_to_flat(*paged[0], seq_len, HEADS, HEAD_DIM), layers[0])
        compare("paged_to_flat", lambda kv: _native.paged_to_flat(kv[0], kv[1], seq_len, HEADS, HEAD_DIM),
                lambda kv: np.concatenate([kv[0][:part], kv[1][:part]]), paged, passes)
        del layers, paged


if __name__ == "__main__":
    main()
