"""Calderwisp quick start: an agent's memory of KV caches.

Two agents (owners 1 and 2) store what a model computed for pieces of their
conversations: for each piece, the attention key/value cache of every layer
(heads x tokens x head_dim for keys and for values, flattened to float32), a
retrieval key, and the text. Later an agent asks for the pieces most relevant
to a new question, restricted to its own memory, and gets the caches back to
inject instead of recomputing them. Finally the directory is reopened to show
that everything survived.

Run from the repository root:  scripts/run-example
"""
import re
import sys
import tempfile
import zlib

import numpy as np

import _native

# The cache shapes of a small Llama-style model: 8 layers, 4 key/value heads of
# width 64 (grouped-query attention). One pack holds one piece of text.
N_LAYERS, N_KV_HEADS, HEAD_DIM = 8, 4, 64
KEY_DIM = 128  # the retrieval key's width

AGENTS = {1: "research agent", 2: "support agent"}
MEMORIES = [
    # (owner, salience, text)
    (1, 90.0, "Segment files are synced with fdatasync before a write is acknowledged, so data survives a crash."),
    (1, 70.0, "After a crash, a torn record at the end of a file is cut off on reopen; the records before it survive."),
    (1, 40.0, "Lunch order for the team offsite: twelve sandwiches, four salads, no peanuts."),
    (1, 60.0, "Compaction rewrites segment files that hold few live cells and removes the old files."),
    (2, 80.0, "Customer asked whether their data survives a crash; answer: every write is synced to disk first."),
    (2, 30.0, "Refund policy: orders can be returned within thirty days with the original receipt."),
    (2, 65.0, "Customer lost a draft when the laptop crashed; only acknowledged writes are guaranteed to survive."),
]
QUESTION = "Will my data survive if the machine crashes during a write?"


def words(text):
    """Lower-case words of four letters or more, crudely stemmed
    ("crashes", "crashed" and "crash" are one word)."""
    stems = []
    for word in re.findall(r"[a-z]+", text.lower()):
        for suffix in ("ing", "ed", "s"):
            if word.endswith(suffix) and len(word) - len(suffix) >= 4:
                word = word[: -len(suffix)]
                break
        if len(word) >= 4:
            stems.append(word.rstrip("e"))
    return stems


def embed(text):
    """A stand-in for a sentence encoder: hashed bag of words, unit length.
    Texts that share words get similar keys, which is all this demo needs."""
    vector = np.zeros(KEY_DIM, dtype=np.float32)
    for word in words(text):
        digest = zlib.crc32(word.encode())
        vector[digest % KEY_DIM] += 1.0 if digest & 1 << 31 else -1.0
    return vector / max(np.linalg.norm(vector), 1e-6)


def kv_cache(text):
    """A stand-in for a model's forward pass: per layer, the keys and values of
    every head for every token, shaped (2, heads, tokens, head_dim)."""
    rng = np.random.default_rng(zlib.crc32(text.encode()))
    n_tokens = len(text.split())
    shape = (2, N_KV_HEADS, n_tokens, HEAD_DIM)
    return [(layer, rng.standard_normal(shape).astype(np.float32).ravel()) for layer in range(N_LAYERS)]


TIERS = {0: "Draft", 1: "Validated", 2: "Core"}


def show(packs, written):
    for pack in packs:
        _, _, layers = written[pack["pack_id"]]
        n_tokens = pack["layers"][0]["data"].size // (2 * N_KV_HEADS * HEAD_DIM)
        size_kib = sum(layer["data"].nbytes for layer in pack["layers"]) / 1024
        # Payloads are stored quantised to 4 bits: close to, not equal to, what was written.
        error = max(np.abs(layer["data"] - layers[layer["layer_idx"]][1]).max() for layer in pack["layers"])
        print(f"    pack {pack['pack_id']:>2}  score {pack['score']:.4f}  {TIERS[pack['tier']]:<9}  "
              f"{len(pack['layers'])} layers x {n_tokens:>2} tokens, {size_kib:.0f} KiB "
              f"(largest 4-bit error {error:.2f})")
        print(f"             \"{pack['text']}\"")


def main():
    with tempfile.TemporaryDirectory(prefix="calderwisp-quickstart-") as directory:
        return run(directory)


def run(directory):
    print(f"Calderwisp {_native.__version__}: an agents' memory in {directory}\n")
    engine = _native.Engine(directory)
    written = {}  # pack id -> (owner, text, layers)
    # The research agent writes its packs one by one...
    for owner, salience, text in MEMORIES:
        if owner == 1:
            layers = kv_cache(text)
            written[engine.mem_write_pack(owner, embed(text), layers, salience, text)] = (owner, text, layers)
    # ...the support agent writes its packs as one batch (one disk sync).
    batch = [(owner, embed(text), kv_cache(text), salience, text) for owner, salience, text in MEMORIES if owner == 2]
    for pack_id, (owner, _, layers, _, text) in zip(engine.mem_write_batch_packs(batch), batch):
        written[pack_id] = (owner, text, layers)
    print(f"Wrote {len(written)} packs for {len(AGENTS)} agents: {engine!r}")
    print(f"  each pack: the keys and values of {N_LAYERS} layers, {N_KV_HEADS} heads x tokens x {HEAD_DIM} "
          f"float32, plus its text")
    print("  score = similarity x recency x tier boost; a higher salience starts a pack in a higher tier\n")

    query = embed(QUESTION)
    print(f"Question: \"{QUESTION}\"")
    for owner, name in AGENTS.items():
        print(f"  the 2 most relevant packs in the {name}'s memory (owner {owner}):")
        show(engine.mem_read_pack(query, 2, owner), written)
    everyone = engine.mem_read_pack(query, 3, mode="confirmed", timeout_ms=1000)
    before = [(p["pack_id"], p["owner"], p["text"]) for p in everyone]
    print(f"  the 3 best over both agents, confirmed durable: packs {[p[0] for p in before]}\n")
    del engine, everyone  # the last reference: the engine closes here

    reopened = _native.Engine(directory)
    print(f"Reopened the directory: {reopened!r}")
    stored = {pack_id: reopened.load_pack_by_id(pack_id) for pack_id in written}
    intact = all(
        (pack["owner"], pack["text"]) == written[pack_id][:2]
        and [(layer["layer_idx"], layer["data"].size) for layer in pack["layers"]]
        == [(index, data.size) for index, data in written[pack_id][2]]
        for pack_id, pack in stored.items())
    after = [(p["pack_id"], p["owner"], p["text"]) for p in reopened.mem_read_pack(query, 3)]
    print(f"  all {len(stored)} packs are there with their owners, texts and layer shapes: {intact}")
    print(f"  the same question finds the same packs: {after == before}")
    for pack_id, owner, text in after:
        print(f"    pack {pack_id:>2} (owner {owner}): \"{text[:70]}...\"")
    return 0 if intact and after == before else 1


if __name__ == "__main__":
    sys.exit(main())
