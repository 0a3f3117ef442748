# Types of the _native extension module. Checked against the built module by
# mypy's stubtest in scripts/test, so a method, parameter or constant that
# changes there fails the test command until this file follows.
import os
from typing import Any, Literal, Sequence, TypedDict, final

import numpy as np
import numpy.typing as npt

_Path = str | os.PathLike[str]
# A one-dimensional, contiguous float32 array (strided ones are refused).
_Vector = npt.NDArray[np.float32]
# A two-dimensional float32 array, any strides.
_Matrix = npt.NDArray[np.float32]
_Tier = Literal[0, 1, 2]  # Draft, Validated, Core
_EdgeType = Literal[0, 1, 2, 3]  # CausedBy, Follows, Contradicts, Supports
# (layer_idx, data): one payload per layer, data a one-dimensional float32 array.
_LayerPayload = tuple[int, _Vector]

class _Layer(TypedDict):
    layer_idx: int
    data: npt.NDArray[np.float32]

class _Pack(TypedDict):
    pack_id: int
    owner: int
    score: float
    tier: _Tier
    layers: list[_Layer]
    text: str | None

class _FusedPack(_Pack):
    rrf_score: float

class _AutoLinkedPack(TypedDict):
    pack_id: int
    linked_pack_ids: list[int]

class _PackRow(TypedDict):
    pack_id: int
    owner: int
    tier: _Tier
    importance: float
    text: str | None

class _PackColumns(TypedDict):
    pack_ids: npt.NDArray[np.uint64]
    owners: npt.NDArray[np.uint64]
    tiers: npt.NDArray[np.uint8]
    importances: npt.NDArray[np.float32]

class _Manifest(TypedDict):
    magic: str
    format_version: int
    created_at: str
    pack_count: int
    owner_count: int
    sha256: str
    quantization_codec: str
    key_codec: str

class _Checkpoint(TypedDict):
    label: str
    seq: int
    path: str
    manifest: _Manifest

class _EvictDraftAction(TypedDict):
    type: Literal["evict_draft"]
    owner: int
    threshold: float

class _Scheduled(TypedDict):
    id: int
    fires_at_unix_secs: float
    action: _EvictDraftAction

class _Synapsis(TypedDict):
    id: int
    owner: int
    rank: int
    d_model: int
    scale: float
    last_used: int
    quality: float
    lora_a: npt.NDArray[np.float32]
    lora_b: npt.NDArray[np.float32]

class _Status(TypedDict):
    cell_count: int
    pack_count: int
    segment_count: int
    slb_occupancy: int
    slb_capacity: int
    vamana_active: bool
    pipeline_stages: int
    governance_entries: int
    trace_edges: int
    arena_bytes: int
    arena_bytes_per_cell: int

class _Compaction(TypedDict):
    segments_compacted: int
    cells_moved: int
    bytes_reclaimed: int

class _MaintenanceStatus(TypedDict):
    sweep_count: int
    compaction_count: int
    total_packs_evicted: int
    total_bytes_reclaimed: int
    last_sweep_epoch_secs: int | None
    last_compaction_epoch_secs: int | None

__version__: str
ENCODING_HEADER_SIZE: int
ENCODING_SENTINEL: float
ENCODING_N_TOKENS_IDX: int
ENCODING_DIM_IDX: int
SALIENCE_SCALE: float
SALIENCE_CAP: float

@final
class Engine:
    def __new__(cls, path: _Path, segment_size: int | None = None, vamana_threshold: int | None = None) -> Engine: ...
    # max_idle_ms is accepted and has no effect: nothing writes the queue on a timer.
    @staticmethod
    def open_with_write_buffer(path: _Path, max_batch_size: int, max_idle_ms: int = 0) -> Engine: ...
    @staticmethod
    def restore_from(in_path: _Path, target_dir: _Path) -> Engine: ...
    def refresh(self) -> None: ...
    # --- pack writes
    def mem_write_pack(
        self,
        owner: int,
        retrieval_key: _Vector,
        layer_payloads: Sequence[_LayerPayload],
        salience: float,
        text: str | None = None,
        salience_mode: str | None = None,
    ) -> int: ...
    def mem_write_pack_tokens(
        self,
        owner: int,
        token_matrix: _Matrix,
        layer_payloads: Sequence[_LayerPayload],
        salience: float,
        text: str | None = None,
        salience_mode: str | None = None,
    ) -> int: ...
    def mem_write_batch_packs(
        self, packs: Sequence[tuple[int, _Vector, Sequence[_LayerPayload], float, str | None]]
    ) -> list[int]: ...
    def mem_write_pack_with_auto_link(
        self,
        owner: int,
        retrieval_key: _Vector,
        layer_payloads: Sequence[_LayerPayload],
        salience: float,
        auto_link_threshold: float | None = None,
        text: str | None = None,
    ) -> _AutoLinkedPack: ...
    def add_view_keys(self, pack_id: int, view_keys: Sequence[_Vector]) -> int: ...
    def view_count(self, pack_id: int) -> int: ...
    def flush_buffer(self) -> None: ...
    def flush(self) -> None: ...
    def durable_offset(self) -> int: ...
    # --- pack reads
    def mem_read_pack(
        self,
        query_key: _Vector,
        k: int,
        owner: int | None = None,
        *,
        mode: Literal["unconfirmed", "confirmed"] = "unconfirmed",
        timeout_ms: int | None = None,
    ) -> list[_Pack]: ...
    def mem_read_pack_batch(
        self, queries: Sequence[_Vector], k: int | Sequence[int], owner: int | None | Sequence[int | None]
    ) -> list[list[_Pack]]: ...
    def mem_read_multi_layer(
        self, query_keys: Sequence[_Vector], k: int, owner: int | None = None, rrf_k: int = 60
    ) -> list[_FusedPack]: ...
    def mem_read_pack_with_trace_boost(
        self, query_key: _Vector, k: int, owner: int | None, boost_factor: float
    ) -> list[_Pack]: ...
    def mem_read_pack_with_trace_boost_and_follow(
        self, query_key: _Vector, k: int, owner: int | None, boost_factor: float
    ) -> list[_Pack]: ...
    def load_pack_by_id(self, pack_id: int) -> _Pack: ...
    def pack_exists(self, pack_id: int) -> bool: ...
    def pack_count(self) -> int: ...
    def list_packs(self, owner: int | None = None, *, fetch_text: bool) -> list[_PackRow]: ...
    def list_packs_metadata(self, owner: int | None = None) -> _PackColumns: ...
    def list_owners(self) -> list[int]: ...
    def owner_exists(self, owner: int) -> bool: ...
    # --- texts
    def pack_text(self, pack_id: int) -> str | None: ...
    def set_pack_text(self, pack_id: int, text: str) -> None: ...
    def set_pack_texts(self, entries: Sequence[tuple[int, str]]) -> None: ...
    # --- deletes and compaction
    def delete_pack(self, pack_id: int) -> None: ...
    def delete_owner(self, owner: int) -> int: ...
    def compact(self) -> _Compaction: ...
    # --- governance, trace edges and schedule
    def pack_importance(self, pack_id: int) -> float | None: ...
    def advance_days(self, days: float) -> None: ...
    def evict_draft_packs(self, importance_threshold: float, owner: int | None = None) -> int: ...
    def sweep_now(self, hours: float = 0.0, eviction_threshold: float = 15.0) -> int: ...
    def add_pack_edge(self, pack_id_1: int, pack_id_2: int, edge_type: _EdgeType) -> None: ...
    def add_pack_link(self, pack_id_1: int, pack_id_2: int) -> None: ...
    def pack_links(self, pack_id: int) -> list[int]: ...
    def pack_links_by_type(self, pack_id: int, edge_type: _EdgeType) -> list[int]: ...
    def pack_supports(self, pack_id: int) -> list[int]: ...
    def pack_contradicts(self, pack_id: int) -> list[int]: ...
    def schedule_evict_draft(self, fires_at_unix_secs: float, owner: int, threshold: float) -> int: ...
    def cancel_scheduled(self, id: int) -> bool: ...
    def list_scheduled(self) -> list[_Scheduled]: ...
    def fire_due_scheduled(self) -> int: ...
    def start_maintenance(
        self,
        sweep_interval_secs: float = 3600.0,
        compaction_interval_secs: float = 21600.0,
        eviction_threshold: float = 15.0,
        hours_per_tick: float = 1.0,
    ) -> None: ...
    def stop_maintenance(self) -> None: ...
    def is_maintenance_running(self) -> bool: ...
    def maintenance_status(self) -> _MaintenanceStatus: ...
    # --- snapshots
    def snapshot(self, out_path: _Path) -> _Manifest: ...
    # --- retrieval keys from token ids, fingerprints, adapters
    def load_embedding_table(self, weights: _Matrix) -> None: ...
    def embedding_table_load_count(self) -> int: ...
    def set_projection_matrix(self, matrix: _Matrix) -> None: ...
    def compute_retrieval_key(
        self, token_ids: Sequence[int], strategy: Literal["last_token", "mean_pool", "projected"] = "last_token"
    ) -> npt.NDArray[np.float32] | None: ...
    def set_fingerprint_capacity(self, capacity: int) -> None: ...
    def fingerprint_get(self, fingerprint: int) -> int | None: ...
    def fingerprint_put(self, fingerprint: int, pack_id: int) -> None: ...
    def fingerprint_release(self, fingerprint: int) -> None: ...
    def fingerprint_len(self) -> int: ...
    def store_synapsis(
        self,
        id: int,
        owner: int,
        lora_a: _Vector,
        lora_b: _Vector,
        scale: float,
        rank: int,
        d_model: int,
        last_used: int | None = None,
        quality: float | None = None,
    ) -> None: ...
    def load_synapsis(self, owner: int) -> list[_Synapsis]: ...
    # --- cells
    def mem_write(
        self, owner: int, layer: int, key: _Vector, value: _Vector, salience: float, parent_cell_id: int | None
    ) -> int: ...
    def mem_write_batch(
        self, requests: Sequence[tuple[int, int, _Vector, _Vector, float, int | None]]
    ) -> list[int]: ...
    def mem_read(self, query_key: _Vector, k: int, owner: int | None) -> list[ReadResult]: ...
    def mem_read_tokens(self, query_tokens: _Matrix, k: int, owner: int | None) -> list[ReadResult]: ...
    def cell_importance(self, cell_id: int) -> float | None: ...
    def cell_tier(self, cell_id: int) -> _Tier | None: ...
    def cell_count(self) -> int: ...
    def trace_ancestors(self, cell_id: int) -> list[int]: ...
    def set_refinement_mode(
        self,
        mode: Literal[
            "none", "centered", "mean_centered", "whitened", "zca", "prf", "latent_prf"
        ],
        alpha: float | None = None,
        beta: float | None = None,
        k_prime: int | None = None,
    ) -> None: ...
    def refinement_mode(self) -> Literal["none", "centered", "whitened", "prf"]: ...
    # The token-reweighting flag is accepted and reported and has no effect: no read consults it.
    def set_token_reweighting(self, enabled: bool) -> None: ...
    def token_reweighting(self) -> bool: ...
    # --- status and metrics
    def status(self) -> _Status: ...
    def has_vamana(self) -> bool: ...
    def pipeline_stage_count(self) -> int: ...
    def metrics_prometheus_text(self) -> str: ...

@final
class ReadResult:
    @property
    def cell_id(self) -> int: ...
    @property
    def owner(self) -> int: ...
    @property
    def layer(self) -> int: ...
    @property
    def score(self) -> float: ...
    @property
    def tier(self) -> _Tier: ...
    @property
    def importance(self) -> float: ...
    def key(self) -> list[float]: ...
    def value(self) -> list[float]: ...

@final
class CheckpointRepository:
    def __new__(cls, root: _Path) -> CheckpointRepository: ...
    def save(self, engine: Engine, label: str) -> _Checkpoint: ...
    def list(self, label: str | None = None) -> list[_Checkpoint]: ...
    def latest(self, label: str) -> _Checkpoint | None: ...
    def restore_latest(self, label: str, target_dir: _Path) -> Engine: ...

def find_chunk_boundary(text: str, max_pos: int, strategy: Literal["whitespace", "sentence", "paragraph"]) -> int: ...
def flat_to_paged(
    flat_kv: _Vector, num_kv_heads: int, head_dim: int, block_size: int
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...
def paged_to_flat(
    k_blocks: _Vector, v_blocks: _Vector, seq_len: int, num_kv_heads: int, head_dim: int
) -> npt.NDArray[np.float32]: ...
def flat_to_paged_torch(
    flat_kv: Any, num_kv_heads: int, head_dim: int, block_size: int
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...
