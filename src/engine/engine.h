// The Engine: the one object that owns the state of one engine directory —
// the durable stores, the candidate sources, and the in-memory maps derived
// from them (pack directory, governance, trace graph, write buffer).
//
// The Engine has no lock of its own. Its callers serialise through the
// EngineLock (engine_lock.h): operations that change any member need it
// exclusively; operations that only read members, or change only state with
// its own synchronisation (governance entries, the lookaside cache's stamps,
// the durability tracker, the published snapshots of the block pool and the
// text store), run under it shared and are const. Composite operations call
// other Engine functions directly and never lock.
//
// One writer per directory: the first engine opened on a directory holds its
// writer lock (storage/writer_lock.h) for as long as it lives. Any other
// engine on it, in this process or another, is a reader: its stores are open
// read-only, everything that only reads works (refresh included), and every
// operation that would change the directory fails at once, before anything
// changes, with an `Io` error naming the directory. A reader's refresh that
// finds the lock free takes it and makes the engine the writer. State kept in
// memory only (governance, caches, configuration) changes on a reader as on
// the writer.
//
// The implementation is split by concern, one file per group of operations
// below (each group names its file); open/engine_open.cpp also holds the release,
// open/engine_graph_index.cpp the graph index a refresh or a write builds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "engine/durability_offsets.h"
#include "engine/engine_options.h"
#include "engine/fingerprint_cache.h"
#include "engine/id_counter.h"
#include "engine/pack_directory.h"
#include "engine/write/write_buffer.h"
#include "governance/governance.h"
#include "index/index_list.h"
#include "index/per_token/per_token.h"
#include "index/slb.h"
#include "index/vector_index.h"
#include "keys/retrieval_key.h"
#include "schedule/schedule.h"
#include "storage/deletion_log.h"
#include "storage/reader_boundary.h"
#include "storage/synaptic_file.h"
#include "storage/writer_lock.h"
#include "trace/trace_graph.h"
#include "trace/trace_wal.h"

// Types the declarations below only name: their headers are included by the
// implementation files (and callers) that use them.
namespace cdw_core::fs {
class FileSystem;
}  // namespace cdw_core::fs

namespace cdw_index {
class RefinementStrategy;
class VamanaIndex;
struct VamanaSavedGraph;
}  // namespace cdw_index

namespace cdw_snapshot {
struct SnapshotManifest;
}  // namespace cdw_snapshot

namespace cdw_storage {
class BlockPool;
struct CompactionStats;
struct TextEntry;
class TextStore;
}  // namespace cdw_storage

namespace cdw_engine {

struct AutoLinkedWrite;  // auto_link.h
struct CellReadResult;   // read/read_results.h
struct EngineStatus;     // engine_admin.h
struct FusedPackResult;  // read/read_results.h
struct PackListing;      // engine_admin.h
struct PackQuery;        // read/read_results.h
struct PackReadResult;   // read/read_results.h
struct PackRemoval;      // engine_admin.h

using cdw_core::CellRecord;
using cdw_core::EdgeType;
using cdw_core::EngineError;
using cdw_core::Result;
using cdw_core::Tier;

struct ReadContext;  // reads.h
class ScannedCells;  // open/scanned_cells.h
struct ScannedCell;  // open/scanned_cells.h

// The encoded per-token key of a row-major token matrix of `dim` columns: the
// 64-float header (sentinel, dim at ENCODING_DIM_IDX, zeros elsewhere), then
// the matrix as given. The same array encode_per_token builds from its rows.
std::vector<float> encode_token_matrix(std::span<const float> matrix, uint64_t dim);

// How a file looked when a reader last read it, and how far it read it.
struct ReadFileMark {
  bool present = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t length = 0;
};

class Engine {
 public:
  // ---- Open and refresh (open/engine_open.cpp) ---------------------------------

  // Opens (creating when missing) the engine directory `path`: the block pool
  // (DEFAULT_SEGMENT_SIZE unless the options give a segment size), the adapter file,
  // the trace log, the text store, the deletion log, the index list, an empty
  // lookaside cache, the durability tracker, the metrics handle and the no-op
  // refinement; then refreshes and records `cdw_engine_open_seconds`. The
  // first failure releases everything opened so far. While another handle
  // holds the directory's writer lock, the engine opens as a reader.
  // Every store goes through the options' file system, which must outlive
  // the engine. With write-buffer settings, the engine starts with an empty
  // write buffer: pack writes are queued and written as one batch once
  // `max_batch_size` packs wait (every pack at once for 0).
  static Result<std::unique_ptr<Engine>> open(const std::string& path, EngineOptions options = {});

  // Packs still queued in a write buffer are discarded, not written: only a
  // flush that returns says they are stored.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Re-derives every in-memory structure from the directory: reloads the
  // block pool and the deletion log, rebuilds the index list, registers every
  // stored retrieval cell but those of deleted packs, creates governance
  // entries for cells without one (deleted packs' cells included), rebuilds
  // the pack directory without the deleted packs, raises the id counters
  // (never lowers them, and past every deleted id), replays the trace log,
  // reloads the text store without the deleted packs' texts, and builds or
  // loads the graph index past the threshold. A refresh that fails
  // part-way leaves its completed steps in effect; it may be run again.
  // A reader first tries to take the writer lock; when it gets it, it stays
  // the writer only if the refresh and the switch of its stores to writing
  // both succeed (otherwise it lets the lock go again and stays a reader).
  Result<void> refresh();

  // Whether this engine holds its directory's writer lock.
  bool is_writer() const { return stores_.writer_lock.held(); }

  // Builds the graph index over every stored retrieval cell of no deleted
  // pack whose dense key has the key dimension (128 while none is set), saves
  // it as "vamana.idx" (a reader keeps it in memory only) and appends it to
  // the index list.
  Result<void> build_vamana_index();

  // A cell's key exactly as stored, or nullopt when it cannot be read. The
  // key fetcher the indexes receive.
  std::optional<std::vector<float>> fetch_cell_key(CellId cell_id) const;

  // ---- Writes (engine_write.cpp) ------------------------------------------
  // Every write runs with the engine held exclusively. Ids are handed out
  // only after a request has passed its checks; a write that fails after
  // that leaves a gap in the ids. Ids never wrap and never repeat an id the
  // directory names: a write whose ids do not all fit below 2^64 is refused
  // with CapacityExceeded before anything is written.
  // Every write refuses a NaN salience (InvalidArgument) before anything is
  // written.

  // One cell of the cell-level interface (pack id 0), with one data sync;
  // with a parent, a CausedBy edge from the new cell to it. Refused before
  // anything is stored (InvalidArgument) for a key or value holding NaN or
  // infinity and for a parent that check_parents refuses; a key whose dense
  // width is not the engine's is DimensionMismatch, as for a pack.
  Result<CellId> mem_write(OwnerId owner, uint16_t layer, std::span<const float> key, std::span<const float> value,
                           float salience, std::optional<CellId> parent);
  // Cell-level cells with one data sync for all; ids in request order. Every
  // request is checked as mem_write checks it before any is stored.
  Result<std::vector<CellId>> mem_write_batch(std::span<const CellWriteRequest> requests);
  // The parents of the next cells to be written, in order (the i-th new cell
  // takes the id next_cell_id() + i): each must be a stored cell of no
  // deleted pack, or an earlier cell of the same batch. A cause comes before
  // its effect, so a future id, the new cell itself or one never handed out
  // is refused (InvalidArgument). The cell writes call it themselves.
  Result<void> check_parents(std::span<const std::optional<CellId>> parents) const;

  // One pack: written with one data sync (plus one text sync when it has a
  // text) and readable on return, or queued when a write buffer exists. The
  // PreparedPack form lets the caller encode the pack before it takes the
  // engine lock. A queued pack that fills the buffer writes the queue; when
  // that fails the call fails and its pack leaves the queue (its caller got
  // no id), while the packs queued before it stay queued.
  Result<PackId> mem_write_pack(PackWriteRequest request);
  Result<PackId> mem_write_pack(PreparedPack pack);
  // Single pack writes of several callers committed together: each pack is
  // checked and numbered as if written alone, in order, and the accepted ones
  // are stored with one data sync (and one text sync) for all. A failed store
  // fails every accepted pack; nothing of them is readable then. With a write
  // buffer each pack is queued as mem_write_pack queues it, and a pack whose
  // write ran short of memory is refused as an ENOMEM I/O error, its own.
  std::vector<Result<PackId>> mem_write_pack_group(std::vector<PreparedPack> packs);
  // A pack whose retrieval key is the encoded per-token key of a row-major
  // n_tokens x dim matrix.
  Result<PackId> mem_write_pack_tokens(OwnerId owner, std::span<const float> token_matrix, uint64_t n_tokens,
                                       uint64_t dim, std::vector<LayerPayload> layer_payloads, float salience,
                                       std::optional<std::string> text);
  // The pack request mem_write_pack_tokens writes, or its refusal of a
  // matrix whose shape does not match its values; needs no engine state, so
  // a caller can build and prepare it before it takes the engine lock.
  static Result<PackWriteRequest> token_pack_request(OwnerId owner, std::span<const float> token_matrix,
                                                     uint64_t n_tokens, uint64_t dim,
                                                     std::vector<LayerPayload> layer_payloads, float salience,
                                                     std::optional<std::string> text);
  // Packs written as one batch (after draining the write buffer, in its own
  // batch); ids in request order, strictly increasing.
  Result<std::vector<PackId>> mem_write_batch_packs(std::vector<PackWriteRequest> requests);
  Result<std::vector<PackId>> mem_write_batch_packs(std::vector<PreparedPack> packs);
  // What a write encodes its packs into. A direct write sizes it before it
  // takes any id, so that running short of memory there changes nothing;
  // sizing it also checks that the memory the rest of the write may need can
  // be had. The records' heads are written into `heads`; their values are
  // appended from the packs themselves.
  struct PackBuffers {
    std::vector<uint8_t> heads;
    std::vector<size_t> head_ends;
    std::vector<cdw_storage::RecordPieces> records;
    std::vector<cdw_storage::TextEntry> texts;
    // The lookaside cache of the key dimension this write fixes, built before
    // anything is stored: nothing is allocated between the store and the
    // write's success.
    std::optional<cdw_index::SLB> lookaside_cache;
    static PackBuffers reserved_for(std::span<const PreparedPack* const> packs);
    static PackBuffers reserved_for(std::span<const PreparedPack> packs);
    static PackBuffers reserved_for(std::span<const PendingPack> pending);
  };
  // The common batch writer of the write buffer and mem_write_batch_packs:
  // one data sync for every cell of every pack, then, when any pack has a
  // text, one sync of the texts before any pack is published (a failed one
  // cuts the cells back). The packs' cell ids were set aside when their pack
  // ids were taken. Writes `pending` into `buffers`, sized for it before any
  // id was taken.
  Result<void> write_packs_batched(std::vector<PendingPack> pending, PackBuffers buffers);
  // Writes every queued pack as one batch; nothing without a buffer or with
  // an empty one. Returns once every queued pack is stored, and fails while
  // any is not: a failed write keeps them all queued, in order, with their
  // ids and offsets (so the durable offset stays below them), for the next
  // flush, which numbers their cells anew. Running short of memory before the
  // write is UnchangedAllocationFailure (sizing_the_flush).
  Result<void> flush_write_buffer();

  // Extra retrieval keys for a stored pack, one data sync each. Returns the
  // number added by this call.
  Result<uint64_t> add_view_keys(PackId pack_id, std::span<const std::vector<float>> view_keys);
  // Texts of stored packs with one sync; nothing is stored when any pack is
  // unknown.
  Result<void> set_pack_texts(std::span<const std::pair<PackId, std::string>> entries);
  // The text of one stored pack, read in place; the same rules as
  // set_pack_texts.
  Result<void> set_pack_text(PackId pack_id, std::string_view text);
  // The adapter file (engine_synapsis.cpp).
  // One entry appended to the adapter file (an `Io` error when the file
  // refuses it).
  Result<void> store_synapsis(const cdw_storage::SynapsisEntry& entry);
  // The owner's adapter entries in file order, read from the adapter file.
  Result<std::vector<cdw_storage::SynapsisEntry>> load_synapsis(OwnerId owner) const;

  // ---- Reads (engine_read.cpp, engine_cell_read.cpp, engine_fused_read.cpp) --
  // The algorithms are in reads.h. The pack reads, the batch, the fused and
  // the trace-boosted reads run under the engine lock taken shared (they
  // change only governance entries, under their own mutexes, and the
  // lookaside cache's stamps); the cell-level reads promote keys into the
  // lookaside cache and need it exclusively. A confirmed read waits after the
  // lock is released (confirmed_read.h).

  // The top-k packs for a dense or encoded per-token query, best first.
  Result<std::vector<PackReadResult>> mem_read_pack(std::span<const float> query, size_t k,
                                                    std::optional<OwnerId> owner) const;
  // One pack read per query, in order; the first failure ends the batch.
  Result<std::vector<std::vector<PackReadResult>>> mem_read_pack_batch(std::span<const PackQuery> queries) const;
  // Reciprocal-rank fusion of one pack read per query key.
  Result<std::vector<FusedPackResult>> mem_read_multi_layer(std::span<const std::vector<float>> queries, size_t k,
                                                            std::optional<OwnerId> owner, uint32_t rrf_k) const;
  // Pack reads weighted by each pack's trace links; the follow variant
  // appends the linked packs that were not returned.
  Result<std::vector<PackReadResult>> mem_read_pack_with_trace_boost(std::span<const float> query, size_t k,
                                                                     std::optional<OwnerId> owner,
                                                                     float boost_factor) const;
  Result<std::vector<PackReadResult>> mem_read_pack_with_trace_boost_and_follow(std::span<const float> query, size_t k,
                                                                                std::optional<OwnerId> owner,
                                                                                float boost_factor) const;
  // One pack by id, unscored (score 0.0); CellNotFound for an unknown pack.
  Result<PackReadResult> load_pack_by_id(PackId pack_id) const;
  // Single cells, refined when the query is per-token and a refinement is
  // set; the returned cells are promoted into the lookaside cache.
  Result<std::vector<CellReadResult>> mem_read(std::span<const float> query, size_t k, std::optional<OwnerId> owner);
  // mem_read with the encoded key of a row-major n_rows x dim token matrix;
  // an empty or ragged matrix reads nothing.
  Result<std::vector<CellReadResult>> mem_read_tokens(std::span<const float> rows, uint64_t n_rows, uint64_t dim,
                                                      size_t k, std::optional<OwnerId> owner);
  // What a read borrows from this engine (reads.h).
  ReadContext read_context() const;
  // The refusal every read makes first of a per-token query whose token
  // dimension is not the engine's key width (InvalidArgument, naming both),
  // for a caller that reports it apart from the read's own errors.
  Result<void> check_read_query(std::span<const float> query) const;

  // ---- Auto-linked pack write (engine_auto_link.cpp) ------------------------
  // Writes the pack and joins it by a Follows edge to the best earlier pack of
  // the same owner when that pack's read score reaches `threshold`.
  Result<AutoLinkedWrite> mem_write_pack_with_auto_link(PackWriteRequest request, float threshold);

  // ---- Deletes, listings, flush, compaction and status -----------------------
  // (engine_delete.cpp, engine_listing.cpp, engine_compact.cpp,
  // engine_status.cpp). Deletes, evictions, flush and compaction need the
  // engine exclusively; the listings, owners, view counts and status only
  // read (view_count is taken exclusively by the Python layer all the same).

  // The deletes and the eviction first write the queued packs of the write
  // buffer (a failure there ends the call with nothing deleted), so that they
  // act on every pack written before them.
  // Deletes a pack: the deletion log first (one fsync), then every in-memory
  // trace of it; its cells stay stored until compaction. Unknown pack ->
  // CellNotFound with the pack id.
  Result<void> delete_pack(PackId pack_id);
  // Deletes the owner's packs in list_packs order; the first failure is
  // returned and earlier deletes stay. Returns the number deleted.
  Result<uint64_t> delete_owner(OwnerId owner);
  // Deletes, in list_packs order, the Draft packs (of one owner, or all)
  // whose importance is strictly below the threshold. Returns the number
  // deleted, or the first failure (earlier deletes stay).
  Result<uint64_t> evict_draft_packs(std::optional<OwnerId> owner, float threshold);
  // (pack id, owner, tier, importance) per pack, highest importance first,
  // ties by ascending pack id.
  std::vector<PackListing> list_packs(std::optional<OwnerId> owner) const;
  // The owners of the stored packs, ascending; from the pack directory.
  std::vector<OwnerId> owners() const;
  // The pack's view keys; from the pack directory. Unknown -> PackNotFound.
  Result<uint64_t> view_count(PackId pack_id) const;
  // Writes the write buffer, then syncs the trace log.
  Result<void> flush();
  // Compacts the segment files, dropping only cells of deleted packs.
  Result<cdw_storage::CompactionStats> compact();
  EngineStatus status() const;

  // ---- Governance, pack links and ancestry (engine_governance.cpp) ----------
  // advance_days and add_pack_edge need the engine exclusively; the getters,
  // link queries and ancestry only read (entries under their own mutexes).

  // Advances every governance entry by `days`, as given: a negative value
  // lowers the days and never decays; NaN advances nothing.
  void advance_days(double days);
  // The importance and tier of a governed cell; nullopt without an entry and
  // for a cell of a deleted pack (whose entry a handle opened or refreshed
  // after the delete still holds), as on the handle that deleted it.
  std::optional<float> cell_importance(CellId cell_id) const;
  std::optional<Tier> cell_tier(CellId cell_id) const;
  // The importance of the pack's retrieval-key cell; nullopt for an unknown
  // pack or one whose cell has no entry.
  std::optional<float> pack_importance(PackId pack_id) const;
  // Two edges of `type` between the packs' retrieval-key cells (a -> b, then
  // b -> a), logged before they enter the graph, stamped with the wall clock.
  // A pack that is not stored -> CellNotFound with its id, nothing written.
  Result<void> add_pack_edge(PackId a, PackId b, EdgeType type);
  // The packs joined to `pack_id` by edges of `type_filter` (EDGE_TYPE_ANY for
  // all), each once, in no particular order; none for an unknown pack.
  std::vector<PackId> pack_links(PackId pack_id, uint8_t type_filter) const;
  // Every transitive parent of a cell along CausedBy edges.
  std::vector<CellId> trace_ancestors(CellId cell_id) const;

  // ---- Configuration, fingerprint cache, keys from token ids ----------------
  // (engine_config.cpp). In memory only: every newly opened engine starts
  // with no fingerprint cache, no embedding table, no projection matrix, a
  // load count of 0, the no-op refinement and token reweighting off. The
  // setters and the fingerprint lookup, store and release need the engine
  // exclusively (a lookup reorders the cache); the rest only read.

  // 0 removes the cache with every entry; otherwise creates an empty cache
  // of that capacity or resizes the existing one, evicting the least recently
  // used entries beyond it. Any capacity is accepted: the cache allocates per
  // entry, never in proportion to its capacity.
  void set_fingerprint_capacity(uint64_t capacity);
  // The pack id stored for the fingerprint, made the most recently used;
  // nullopt without a cache or entry.
  std::optional<PackId> fingerprint_get(uint64_t fingerprint);
  // Without a cache nothing is remembered.
  void fingerprint_put(uint64_t fingerprint, PackId pack_id);
  void fingerprint_release(uint64_t fingerprint);
  // The number of entries, 0 without a cache.
  uint64_t fingerprint_len() const;
  const std::optional<FingerprintCache>& fingerprints() const { return fingerprints_; }

  // Replaces the embedding table (weights row-major, vocab_size x
  // hidden_size) and counts the load. InvalidArgument "weights buffer length
  // must equal vocab_size * hidden_size" changes nothing.
  Result<void> load_embedding_table(std::vector<float> weights, uint64_t vocab_size, uint64_t hidden_size);
  uint64_t embedding_table_load_count() const { return embedding_table_load_count_; }
  // Replaces the projection matrix (row-major, kv_dim x hidden_size).
  // InvalidArgument "projection length must equal kv_dim * hidden_size"
  // changes nothing.
  Result<void> set_projection_matrix(std::vector<float> matrix, uint64_t kv_dim, uint64_t hidden_size);
  const std::optional<cdw_keys::EmbeddingTable>& embedding_table() const { return embedding_table_; }
  const std::optional<cdw_keys::ProjectionMatrix>& projection_matrix() const { return projection_matrix_; }
  // A retrieval key from token ids by the strategy "last_token", "mean_pool"
  // or "projected" (compared byte for byte). No key (nullopt) without an
  // embedding table, whatever the strategy text, or without a usable id.
  // InvalidArgument: an unknown strategy ("unknown retrieval-key strategy: {}
  // (expected last_token | mean_pool | projected)", the text quoted), "projected"
  // without a projection matrix, or one whose hidden_size differs from the
  // table's.
  Result<std::optional<std::vector<float>>> compute_retrieval_key(std::span<const int64_t> token_ids,
                                                                  std::string_view strategy) const;

  // Replaces the refinement strategy of cell-level reads (null: no-op).
  void set_refinement(std::unique_ptr<cdw_index::RefinementStrategy> strategy);
  // A flag that is stored and reported only: no read consults it.
  void set_token_reweighting(bool enabled) { token_reweighting_ = enabled; }
  bool token_reweighting() const { return token_reweighting_; }

  // ---- Snapshots and restore (snapshot_engine.cpp) --------------------------
  // A snapshot needs the engine exclusively; restore_from opens a new engine.

  // Writes the queued packs, syncs the trace log, on a reader refreshes
  // (without trying to become the writer) so that the manifest's counts are
  // those of the directory it archives, then archives the engine
  // directory at out_path (snapshot.h: outside the directory, written to a
  // temporary file and renamed into place) and records
  // cdw_snapshot_write_seconds. Returns the archive's manifest.
  Result<cdw_snapshot::SnapshotManifest> snapshot(const std::string& out_path);
  // Restores the archive into target_dir (absent or empty) and opens an
  // engine there with `options`, both through the options' file system.
  static Result<std::unique_ptr<Engine>> restore_from(const std::string& in_path, const std::string& target_dir,
                                                      EngineOptions options = {});

  // ---- Scheduled actions (schedule.h, engine_schedule.cpp) -----------------
  // The schedule loaded at open (a refresh does not reload it, but for the
  // one that makes a reader the writer). schedule_evict_draft,
  // cancel_scheduled and fire_due_scheduled need the engine exclusively,
  // listing only shares it.

  const cdw_schedule::Schedule& schedule() const { return stores_.schedule; }
  // Schedule::add and Schedule::cancel on the engine's schedule.
  Result<uint64_t> schedule_evict_draft(OwnerId owner, float threshold, cdw_format::SecondsNanos fires_at);
  Result<bool> cancel_scheduled(uint64_t id);
  // Runs the actions due at `now` in schedule order, then removes them from
  // the schedule (one save). The first failing eviction is returned at once
  // and removes nothing: earlier evictions stay done and every due action
  // fires again next time. Returns the number of actions fired.
  Result<uint64_t> fire_due_scheduled(cdw_core::WallTime now);

  // ---- State ---------------------------------------------------------------

  // The directory path exactly as given to open.
  const std::string& dir() const { return stores_.dir; }
  cdw_core::fs::FileSystem& file_system() const { return fs_; }
  const cdw_storage::BlockPool& block_pool() const { return *stores_.block_pool; }
  // Read-only views: a const Engine (the shared engine lock) hands out
  // nothing it could be changed through. Texts are set by set_pack_texts.
  std::shared_ptr<const cdw_storage::TextStore> text_store() const { return stores_.text_store; }
  std::shared_ptr<const cdw_storage::Durability> durability() const { return offsets_.durability(); }
  const std::shared_ptr<cdw_metrics::MetricsRecorder>& metrics() const { return metrics_; }
  const cdw_storage::SynapticFile& synaptic() const { return stores_.synaptic; }
  const cdw_storage::DeletionLog& deletion_log() const { return stores_.deletion_log; }
  const cdw_trace::TraceWal& trace_wal() const { return stores_.trace_wal; }
  const cdw_trace::TraceGraph& trace_graph() const { return trace_graph_; }
  const cdw_governance::GovernanceMap& governance() const { return governance_; }
  const PackDirectory& pack_directory() const { return pack_directory_; }
  const cdw_index::IndexList& indexes() const { return indexes_; }
  const cdw_index::SLB& slb() const { return slb_; }
  const cdw_index::RefinementStrategy& refinement() const { return *refinement_; }
  std::optional<uint64_t> key_dim() const { return key_dim_; }
  // The graph-index marker: a graph index sits at the end of the index list.
  bool vamana_active() const { return vamana_active_; }
  uint64_t vamana_threshold() const { return vamana_threshold_; }
  // The ids the next new cell and pack receive while their ranges last.
  uint64_t next_cell_id() const { return cell_ids_.next(); }
  uint64_t next_pack_id() const { return pack_ids_.next(); }
  const std::optional<WriteBuffer>& write_buffer() const { return write_buffer_; }
  const DurabilityOffsets& durability_offsets() const { return offsets_; }

 private:
  // The durable stores of the directory, opened by open() and handed to the
  // constructor as they are.
  struct Stores {
    // First, so that it is released only after every store has closed.
    cdw_storage::WriterLock writer_lock;
    std::string dir;  // exactly as given to open
    std::unique_ptr<cdw_storage::BlockPool> block_pool;
    cdw_storage::SynapticFile synaptic;
    cdw_trace::TraceWal trace_wal;
    std::shared_ptr<cdw_storage::TextStore> text_store;
    cdw_storage::DeletionLog deletion_log;
    // The persisted schedule (engine_schedule.cpp), loaded at open and
    // again when a reader becomes the writer.
    cdw_schedule::Schedule schedule;
    // The writer's boundary for readers (reader_boundary.h); none on a reader.
    std::optional<cdw_storage::BoundaryPublisher> boundary;
  };
  Engine(Stores stores, EngineOptions options);

  // open/engine_open.cpp
  // Fails at once on a reader, and on a writer that could not undo a failed
  // write durably (append_tail.h); the first step of every operation that
  // would change the directory.
  Result<void> require_writer() const;
  // The steps of refresh.
  Result<void> reload_and_rebuild();
  // A reader's: under the writer's published boundary, read again until no
  // file was replaced while it read.
  Result<void> reload_and_rebuild_within_boundary();
  // How far a reader's open or refresh reads each file (UINT64_MAX: to its end).
  uint64_t read_limit(uint64_t cdw_storage::ReadLimits::*length) const;
  std::optional<cdw_storage::SegmentBound> segment_bound() const;
  // The writer's side: where the acknowledged records of every append-only
  // file end, and their publication to readers after each write that
  // completed (best effort: see reader_boundary.h). A writer's open, and a
  // reader that becomes the writer, start a new boundary file.
  cdw_storage::ReadLimits written_limits();
  // The same without asking the text store, whose length it leaves 0.
  cdw_storage::ReadLimits written_limits_but_texts();
  Result<void> start_publishing();
  void publish_to_readers();
  void publish_replacing_files();
  // Before the text store's file is replaced by its rewrite: like
  // publish_replacing_files, with the text store read to its end, which
  // holds for the old file and the new one (no append happens in between).
  // Asks the text store nothing, so it may run under the store's lock.
  void publish_replacing_text_store();
  // The index list of a fresh build: the per-token store (in the layout the
  // options give, asked for now), then an empty flat index.
  cdw_index::IndexList build_index_list() const;
  // After a reader took the lock and refreshed: the stores that opened
  // read-only are opened again for writing, creating what a writer's open
  // creates, and the schedule is read again (the last writer may have
  // changed it). All or nothing.
  Result<void> open_stores_for_writing();
  struct RetrievalCell;
  struct CachedKey;
  // Every step of refresh after the block pool's reload, from the cells that
  // the pool's scan gathered.
  Result<void> rebuild_from_store(ScannedCells&& stored);
  // The steps of rebuild_from_store, in order.
  void reset_indexes();
  struct ReadProgress;
  Result<std::vector<RetrievalCell>> register_stored_cells(ScannedCells&& stored, bool graph_due,
                                                           PackDirectory& directory, ReadProgress* progress);
  // A walk's steps for one stored cell: directory, pack ids, key dimension, indexes; true if its pack is deleted.
  bool take_in_stored_cell(const ScannedCell& cell, PackDirectory& directory, std::vector<CellId>* live_retrieval);
  // Whether the cells of `pack_id` belong to a pack in the deletion log
  // (never so for cell-level cells).
  bool is_deleted_pack(PackId pack_id) const;
  // Whether a governed cell belongs to a deleted pack; also for one a
  // compaction dropped, since only deleted packs' cells are dropped.
  bool governs_deleted_cell(CellId cell_id) const;
  Result<void> reload_texts_without_deleted();
  void keep_deleted_ids_retired();
  Result<void> build_or_load_graph_index(std::vector<RetrievalCell> cells);
  Result<void> sync_replayed_trace_log(size_t replayed);
  Result<std::vector<RetrievalCell>> collect_vamana_cells(size_t dim) const;
  // Takes the graph "vamana.idx" held (`saved`) and appends it to the index
  // list when its nodes are exactly `cells`, the retrieval cells the graph
  // would be built over; false when they are not (the caller builds anew).
  bool load_vamana_index(const cdw_index::VamanaSavedGraph& saved, std::span<const RetrievalCell> cells, size_t dim);
  // The graph over `cells`, appended to the index list: brought forward
  // from `saved` (what "vamana.idx" held) when given and it allows it (the
  // same lists as a build, for the pairs with new cells only), else built
  // in full; saved again by a writer unless the file already holds it.
  Result<void> build_vamana_index_from(std::vector<RetrievalCell> cells, size_t dim,
                                       const cdw_index::VamanaSavedGraph* saved);
  // Saves the graph whose save failed, if any. The graph is derived data: a
  // failed save is counted in `cdw_graph_save_failures_total` and the graph
  // serves from memory; the save is tried again at the next flush or
  // compaction (and a later open rebuilds it when it never succeeded).
  void save_graph(const cdw_index::VamanaIndex& graph);
  void save_unsaved_graph();
  size_t vamana_dim() const { return static_cast<size_t>(key_dim_.value_or(128)); }
  void refill_cache(std::span<const CachedKey> ring, size_t inserts);

  // engine_refresh.cpp: a reader's refresh that reads only what the writer
  // appended since the last one.
  //
  // What a reader's last complete open or refresh read.
  struct ReadProgress {
    ReadFileMark text_store;
    ReadFileMark deletion_log;
    ReadFileMark trace_log;
    ReadFileMark adapter_file;
    CellId newest_cell = 0;  // the highest cell id read
    // The live retrieval cells, ascending (8 bytes a pack): the cache holds
    // the last `capacity` of them, as a fresh open's would, and a deletion
    // among those brings older ones back.
    std::vector<CellId> live_retrieval;
  };
  // The identity (and current length) of every append-only file but the segments.
  Result<ReadProgress> mark_files() const;
  // Reads what was appended since `previous` (the boundary the last refresh
  // read under; read_under_ is the one now); false when something changed in
  // a way only a whole reload follows, which the caller then runs.
  Result<bool> refresh_appended(const cdw_storage::PublishedBoundary& previous);
  // Makes the cache hold the last `capacity` cells of live_retrieval when
  // it held those of `before`; `fresh` holds the keys of the new cells.
  Result<bool> align_cache(std::span<const CellId> before, std::span<const CachedKey> fresh);
  std::vector<CellId> cache_target(std::span<const CellId> live_retrieval) const;

  // engine_delete.cpp: the members every pack delete changes.
  PackRemoval pack_removal();

  // engine_auto_link.cpp: the auto-linked write, its publication held.
  Result<AutoLinkedWrite> write_and_link(PackWriteRequest request, float threshold);

  // engine_write.cpp
  struct PackToStore {
    PackId pack_id = 0;
    const PreparedPack* pack = nullptr;
    CellId first_cell = 0;  // set by store_packs
  };
  Result<void> check_pack_dimension(const PreparedPack& pack, std::optional<uint64_t>& batch_dim) const;
  Result<void> check_cell_key(std::span<const float> key, std::optional<uint64_t>& batch_dim) const;
  // The lookaside cache a write that fixes the key dimension at `dim` moves in
  // once it has stored; none when there is nothing to fix or the cache has
  // that width already. Built before the write takes its ids.
  std::optional<cdw_index::SLB> lookaside_cache_for(std::optional<uint64_t> dim) const;
  // Fixes the key dimension with `cache` (from lookaside_cache_for): no allocation.
  void fix_key_dim(uint64_t dim, std::optional<cdw_index::SLB> cache) noexcept;
  void fix_key_dim(uint64_t dim);
  void register_retrieval_cell(CellId cell_id, OwnerId owner, std::span<const float> key, std::span<const float> dense);
  // Builds the graph index once the store reaches the threshold. Runs after a
  // write has stored, so its failure is not the write's: the flat index serves
  // every read exactly without it. A failed build leaves the graph absent and
  // is tried again once the store has grown by a quarter (or at the next
  // open or refresh), not on every write.
  void build_graph_when_due();
  Result<PackId> take_pack_ids(uint64_t packs, uint64_t cells);
  Result<PackId> enqueue_pack(PreparedPack pack);
  Result<void> flush_for_queued_pack(PackId pack_id, bool fixed_key_dim);
  void take_back_queued_pack(PackId pack_id, bool fixed_key_dim);
  Result<PackId> write_pack_direct(const PreparedPack& pack);
  Result<void> store_packs(std::span<PackToStore> packs, PackBuffers& buffers);
  void register_packs(std::span<const PackToStore> packs);
  // Publishes to readers what the writes so far have stored, unless an
  // operation that writes more holds the publication for its end.
  void publish_written();
  PackBuffers sized_for_batch(std::span<const PreparedPack> packs) const;
  Result<void> write_pending(std::span<const PendingPack> pending, PackBuffers& buffers);
  void settle_offsets(std::span<const PendingPack> packs);
  // Checks every pack id against the directory, then stores every text with
  // one sync; nothing is stored when any pack is unknown.
  Result<void> store_pack_texts(std::span<const cdw_storage::TextEntry> texts);

  // First, so that the stores close only after everything else has gone.
  Stores stores_;
  // The boundary a reader's last open or refresh read under; nullopt on the
  // writer, or when no writer published one (files are read to their end).
  std::optional<cdw_storage::PublishedBoundary> read_under_;
  // Whether this reader holds everything read_under_ describes (its last
  // open or refresh under it completed): the next refresh that finds the
  // same boundary has nothing to read.
  bool holds_read_under_ = false;
  // A reader's: what its last complete open or refresh read.
  std::optional<ReadProgress> progress_;
  cdw_core::fs::FileSystem& fs_;  // every store's, and the snapshot's
  cdw_index::PerTokenConfig per_token_config_;
  std::function<cdw_index::PerTokenLayout()> per_token_layout_;
  cdw_index::IndexList indexes_;
  cdw_index::SLB slb_;
  std::optional<uint64_t> key_dim_;
  bool vamana_active_ = false;
  uint64_t vamana_retry_at_ = 0;                           // the cell count a failed build waits for
  bool publication_held_ = false;                          // by an auto-linked write, published at its end
  const cdw_index::VamanaIndex* unsaved_graph_ = nullptr;  // a member of indexes_ whose save failed
  uint64_t vamana_threshold_;
  cdw_trace::TraceGraph trace_graph_;
  cdw_governance::GovernanceMap governance_;
  PackDirectory pack_directory_;
  std::optional<WriteBuffer> write_buffer_;
  std::shared_ptr<cdw_metrics::MetricsRecorder> metrics_;
  DurabilityOffsets offsets_;
  std::unique_ptr<cdw_index::RefinementStrategy> refinement_;
  IdCounter cell_ids_{"cell ids", 0};
  IdCounter pack_ids_{"pack ids", 0};
  cdw_index::KeyFetcher fetch_key_;

  // engine_config.cpp: in-memory configuration, absent or off at open.
  std::optional<FingerprintCache> fingerprints_;
  std::optional<cdw_keys::EmbeddingTable> embedding_table_;
  uint64_t embedding_table_load_count_ = 0;
  std::optional<cdw_keys::ProjectionMatrix> projection_matrix_;
  bool token_reweighting_ = false;
};

}  // namespace cdw_engine
