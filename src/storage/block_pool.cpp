#include "storage/block_pool.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "core/bytes.h"
#include "storage/cut_note.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::AbnormalTermination;
using cdw_core::fail;
using cdw_core::IoError;
using cdw_core::lift_io;

namespace {

constexpr size_t kIterationWindow = size_t{256} << 10;
constexpr size_t kScanWindow = size_t{1} << 20;  // open and reload read each file once, in large reads
constexpr size_t kIterationReaders = 4;          // open segment readers kept by one walk

// The entry of segment `id` in `segments` (sorted by id), or nullptr.
const std::shared_ptr<const Segment>* find_segment_entry(const SegmentList& segments, uint32_t id) {
  auto it = std::lower_bound(segments.begin(), segments.end(), id,
                             [](const std::shared_ptr<const Segment>& s, uint32_t wanted) { return s->id < wanted; });
  return (it != segments.end() && (*it)->id == id) ? &*it : nullptr;
}

const Segment* find_segment(const SegmentList& segments, uint32_t id) {
  const std::shared_ptr<const Segment>* entry = find_segment_entry(segments, id);
  return entry != nullptr ? entry->get() : nullptr;
}

// A scan of `segment` that indexes every record it finds (later copies of an
// id, in later segments or later in one file, win) and hands each to
// `visitor`. `segment` outlives the scan.
ScanOptions indexing_scan(const Segment& segment, CellIndexEditor& editor, const ScanVisitor& visitor) {
  ScanOptions options;
  options.window = kScanWindow;
  options.list_records = false;
  options.visit = [&segment, &editor, &visitor](const ScannedRecord& record, std::span<const uint8_t> bytes) {
    editor.set(record.cell_id, CellLocation{record.offset, segment.id, record.record_len});
    if (visitor.visit) {
      visitor.visit(record.cell_id, lift_io(decode_cell_record(bytes, segment.format_version, visitor.parts)));
    }
  };
  return options;
}

// The cut notes beside the segment files of `dir`: segment id -> length.
Result<std::map<uint32_t, uint64_t>> segment_cut_notes(fs::FileSystem& fs, const std::string& dir) {
  CDW_ASSIGN_OR_RETURN(const std::vector<std::string> names, lift_io(fs.list_dir(dir)));
  std::map<uint32_t, uint64_t> notes;
  for (const std::string& name : names) {
    const auto target = cut_note_target(name);
    if (!target) continue;
    const auto id = parse_segment_file_name(*target);
    if (!id) continue;
    CDW_ASSIGN_OR_RETURN(const std::optional<uint64_t> length,
                         lift_io(read_cut_note(fs, fs::join(dir, std::string(*target)))));
    if (length) notes[*id] = *length;
  }
  return notes;
}

// `limits` with `more` merged in, the lesser length winning.
std::map<uint32_t, uint64_t> merged_limits(std::map<uint32_t, uint64_t> limits,
                                           const std::map<uint32_t, uint64_t>& more) {
  for (const auto& [id, length] : more) {
    auto [it, inserted] = limits.try_emplace(id, length);
    if (!inserted) it->second = std::min(it->second, length);
  }
  return limits;
}

std::shared_ptr<const Segment> with_write_offset(const Segment& segment, uint64_t write_offset) {
  Segment next = segment;
  next.write_offset = write_offset;
  return std::make_shared<const Segment>(std::move(next));
}

}  // namespace

// The write lock. A holder that an exception unwinds through poisons it:
// the pool's writer-side state may then be half changed, so every later
// writer stops with an abnormal termination instead of building on it.
class CDW_SCOPED_CAPABILITY BlockPool::WriteGuard {
 public:
  explicit WriteGuard(BlockPool& pool) CDW_ACQUIRE(pool.write_lock_)
      : pool_(pool), lock_(pool.write_lock_), exceptions_(std::uncaught_exceptions()) {
    if (pool_.poisoned_) throw AbnormalTermination("block-pool write_lock poisoned");
  }
  ~WriteGuard() CDW_RELEASE() {
    if (std::uncaught_exceptions() > exceptions_) pool_.poisoned_ = true;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  BlockPool& pool_;
  cdw_core::MutexLock lock_;
  int exceptions_;
};

// Segments one call has written to, with the length each must be cut back to
// when the call fails.
struct BlockPool::Touched {
  std::map<uint32_t, std::pair<std::string, uint64_t>> segments;
};

BlockPool::BlockPool(fs::FileSystem& fs, std::string dir, uint64_t segment_size, std::shared_ptr<const State> state,
                     Access access)
    : fs_(fs), dir_(std::move(dir)), segment_size_(segment_size), state_(std::move(state)), access_(access) {}

BlockPool::~BlockPool() = default;

Result<std::unique_ptr<BlockPool>> BlockPool::open(const std::string& dir, fs::FileSystem& fs, uint64_t segment_size,
                                                   const ScanVisitor& visitor, Access access,
                                                   std::optional<SegmentBound> bound) {
  if (access == Access::ReadWrite) CDW_TRY(lift_io(fs.create_dir_all(dir)));
  CDW_ASSIGN_OR_RETURN(const std::vector<SegmentFile> files, lift_io(list_segment_files(dir, fs)));
  CDW_ASSIGN_OR_RETURN(const auto notes, segment_cut_notes(fs, dir));
  CDW_ASSIGN_OR_RETURN(auto state, index_files(fs, dir, files, notes, visitor, access, bound));
  std::unique_ptr<BlockPool> pool(new BlockPool(fs, dir, segment_size, std::move(state), access));
  WriteGuard guard(*pool);
  pool->adopt_notes(notes);
  return pool;
}

void BlockPool::adopt_notes(const std::map<uint32_t, uint64_t>& notes) {
  // Only a writer makes the cuts; a reader reads no further than the notes
  // each time it indexes.
  if (access_ != Access::ReadWrite) return;
  failed_ends_ = merged_limits(std::move(failed_ends_), notes);
  for (const auto& [id, length] : notes) noted_ends_[id] = length;
}

Result<void> BlockPool::make_noted_cuts() {
  if (undo_lost_.load()) return fail(EngineError::io(undo_lost_error(dir_)));
  const auto state = load();
  for (auto it = noted_ends_.begin(); it != noted_ends_.end();) {
    const Segment* segment = find_segment(*state->segments, it->first);
    const std::string path = segment != nullptr ? segment->path : fs::join(dir_, segment_file_name(it->first));
    auto file = fs_.open_existing_read_write(path);
    if (!file && file.error().is_not_found()) {
      // The file is gone (compacted away): its note cuts nothing.
      CDW_TRY(lift_io(remove_cut_note(fs_, path)));
    } else {
      if (!file) return fail(EngineError::io(file.error()));
      CDW_TRY(lift_io(make_noted_cut(fs_, *file, path, it->second)));
    }
    it = noted_ends_.erase(it);
  }
  return {};
}

Result<void> BlockPool::become_writable() {
  WriteGuard guard(*this);
  if (access_ == Access::ReadWrite) return {};
  // What can fail comes first: a pool that fails to become writable is
  // still the reader's it was.
  CDW_ASSIGN_OR_RETURN(const auto notes, segment_cut_notes(fs_, dir_));
  const auto state = load();
  if (state->segments->empty()) {
    CDW_ASSIGN_OR_RETURN(Segment first, lift_io(Segment::create(dir_, 0, fs_)));
    SegmentList segments{std::make_shared<const Segment>(std::move(first))};
    publish(
        std::make_shared<const State>(State{std::make_shared<const SegmentList>(std::move(segments)), CellIndex{}}));
  }
  access_ = Access::ReadWrite;
  adopt_notes(notes);
  return {};
}

Result<std::shared_ptr<const BlockPool::State>> BlockPool::index_files(fs::FileSystem& fs, const std::string& dir,
                                                                       const std::vector<SegmentFile>& files,
                                                                       const std::map<uint32_t, uint64_t>& failed_ends,
                                                                       const ScanVisitor& visitor, Access access,
                                                                       std::optional<SegmentBound> bound) {
  SegmentList segments;
  CellIndexEditor editor{CellIndex{}};
  // A reader's file that the writer removed since the listing was compacted
  // away: its records are in later segments, within the bound.
  const auto vanished = [&](const IoError& error) { return access == Access::ReadOnly && error.is_not_found(); };
  for (const auto& file : files) {
    // Segments past the writer's published active one are still being written.
    if (bound && file.id > bound->active) break;
    // A reader keeps its segments open: the writer may compact them away
    // before this reader's next refresh, which this state must outlive.
    const bool hold_file = access == Access::ReadOnly && segments.size() < MAX_HELD_SEGMENT_FILES;
    auto opened = Segment::open(fs::join(dir, file.name), file.id, fs, hold_file);
    if (!opened && vanished(opened.error())) continue;
    CDW_ASSIGN_OR_RETURN(Segment segment, lift_io(std::move(opened)));
    ScanOptions options = indexing_scan(segment, editor, visitor);
    // Records of our own failed call that could not be cut are not data.
    if (auto it = failed_ends.find(segment.id); it != failed_ends.end()) options.limit = it->second;
    if (bound && file.id == bound->active) options.limit = std::min(options.limit, bound->length);
    // The scan opens the file (unless the segment holds it) before it reads
    // any record, so a file that vanished contributes nothing.
    auto scanned = scan_segment(segment, options);
    if (!scanned && vanished(scanned.error())) continue;
    CDW_ASSIGN_OR_RETURN(const SegmentScan scan, lift_io(std::move(scanned)));
    // A torn tail is not part of the segment; a writer's first append cuts it.
    segment.write_offset = scan.end;
    segments.push_back(std::make_shared<const Segment>(std::move(segment)));
  }
  if (segments.empty() && access == Access::ReadWrite) {
    CDW_ASSIGN_OR_RETURN(Segment first, lift_io(Segment::create(dir, 0, fs)));
    segments.push_back(std::make_shared<const Segment>(std::move(first)));
  }
  return std::make_shared<const State>(
      State{std::make_shared<const SegmentList>(std::move(segments)), std::move(editor).finish()});
}

Result<CellId> BlockPool::append(const CellRecord& record) {
  CDW_ASSIGN_OR_RETURN(const std::vector<CellId> ids, append_batch(std::span<const CellRecord>(&record, 1)));
  return ids.front();
}

Result<void> BlockPool::roll_over_if_needed(SegmentList& segments) const {
  const Segment& last = *segments.back();
  // A version-1 segment never receives records: they would be written in
  // version 2 and misread as version 1.
  if (last.write_offset < segment_size_ && last.format_version == SEGMENT_FORMAT_VERSION) return {};
  if (last.id == std::numeric_limits<uint32_t>::max()) return fail(EngineError::segment_full(dir_));
  CDW_ASSIGN_OR_RETURN(Segment next, lift_io(Segment::create(dir_, last.id + 1, fs_)));
  segments.push_back(std::make_shared<const Segment>(std::move(next)));
  return {};
}

Result<SegmentWriter> BlockPool::begin_write(const Segment& segment, Touched& touched) {
  std::optional<uint64_t> failed_end;
  if (auto it = failed_ends_.find(segment.id); it != failed_ends_.end()) failed_end = it->second;
  CDW_ASSIGN_OR_RETURN(SegmentWriter writer, SegmentWriter::begin(segment, failed_end));
  touched.segments.try_emplace(segment.id, segment.path, writer.rollback_to());
  return writer;
}

void BlockPool::undo(const Touched& touched) {
  for (const auto& [id, target] : touched.segments) {
    switch (undo_append(fs_, target.first, target.second)) {
      case UndoOutcome::Durable:
        failed_ends_.erase(id);
        break;
      case UndoOutcome::Noted:
        failed_ends_[id] = target.second;  // cut before the next append instead
        noted_ends_[id] = target.second;
        break;
      case UndoOutcome::Lost:
        failed_ends_[id] = target.second;
        undo_lost_.store(true);
        break;
    }
  }
}

void BlockPool::settled(const Touched& touched) {
  for (const auto& entry : touched.segments) failed_ends_.erase(entry.first);
}

Result<void> BlockPool::append_with(const std::function<Result<void>(SegmentWriter&)>& put_all,
                                    const std::function<Result<void>()>& before_publish) {
  WriteGuard guard(*this);
  CDW_TRY(make_noted_cuts());
  const auto state = load();
  SegmentList segments = *state->segments;
  if (segments.empty()) return fail(EngineError::segment_full(dir_));

  Touched touched;
  auto written = [&]() CDW_REQUIRES(write_lock_) -> Result<void> {
    CDW_TRY(roll_over_if_needed(segments));
    const Segment& active = *segments.back();
    CDW_ASSIGN_OR_RETURN(SegmentWriter writer, begin_write(active, touched));
    CDW_TRY(put_all(writer));
    CDW_TRY(writer.commit());
    if (before_publish) CDW_TRY(before_publish());

    CellIndexEditor editor(state->index);
    for (const auto& r : writer.records()) editor.set(r.cell_id, CellLocation{r.offset, active.id, r.record_len});
    segments.back() = with_write_offset(active, writer.end());
    publish(std::make_shared<const State>(
        State{std::make_shared<const SegmentList>(std::move(segments)), std::move(editor).finish()}));
    return {};
  }();
  if (!written) {
    undo(touched);
    return fail(written.error());
  }
  settled(touched);
  return {};
}

Result<std::vector<CellId>> BlockPool::append_batch(std::span<const CellRecord> records,
                                                    const std::function<Result<void>()>& before_publish) {
  if (records.empty()) return std::vector<CellId>{};
  // Runs inside append_with, under the write lock.
  auto put_all = [&](SegmentWriter& writer) CDW_REQUIRES(write_lock_) -> Result<void> {
    for (const auto& record : records) CDW_TRY(writer.put(record, compressor_));
    return {};
  };
  CDW_TRY(append_with(put_all, before_publish));
  std::vector<CellId> ids;
  ids.reserve(records.size());
  for (const auto& record : records) ids.push_back(record.cell_id);
  return ids;
}

Result<std::vector<CellId>> BlockPool::append_encoded_batch(std::span<const RecordPieces> records,
                                                            const std::function<Result<void>()>& before_publish) {
  if (records.empty()) return std::vector<CellId>{};
  for (const RecordPieces& record : records) {
    if (record.head.size() < RECORD_LEN_FIELD_SIZE + CELL_RECORD_FIXED_SIZE ||
        cdw_core::load_le<uint32_t>(record.head.data()) != record.size() - RECORD_LEN_FIELD_SIZE) {
      return fail(EngineError::io(IoError::invalid_data("an encoded record's length field does not match its bytes")));
    }
  }
  auto put_all = [&](SegmentWriter& writer) -> Result<void> {
    for (const RecordPieces& record : records) CDW_TRY(writer.put_encoded_held(record));
    return {};
  };
  CDW_TRY(append_with(put_all, before_publish));
  std::vector<CellId> ids;
  ids.reserve(records.size());
  for (const RecordPieces& record : records) {
    ids.push_back(cdw_core::load_le<CellId>(record.head.data() + RECORD_LEN_FIELD_SIZE));
  }
  return ids;
}

namespace {

// Runs `read` (segment, location) on where `id` lies: CellNotFound when the
// index does not hold it or its segment is no longer listed.
template <typename Read>
auto read_cell(const CellIndex& index, const SegmentList& segments, CellId id, Read&& read)
    -> Result<typename std::invoke_result_t<Read, const Segment&, const CellLocation&>::value_type> {
  const CellLocation* location = index.find(id);
  if (location == nullptr) return fail(EngineError::cell_not_found(id));
  const Segment* segment = find_segment(segments, location->segment_id);
  if (segment == nullptr) return fail(EngineError::cell_not_found(id));
  CDW_ASSIGN_OR_RETURN(auto value, read(*segment, *location));
  return value;
}

}  // namespace

Result<CellRecord> BlockPool::get(CellId id, CellParts parts) const {
  const auto state = load();
  return read_cell(state->index, *state->segments, id, [&](const Segment& segment, const CellLocation& location) {
    return segment.read_record_at(location, parts);
  });
}

Result<CellWithQuantizedValue> BlockPool::get_with_quantized_value(CellId id) const {
  const auto state = load();
  return read_cell(state->index, *state->segments, id, [](const Segment& segment, const CellLocation& location) {
    return segment.read_record_with_quantized_value_at(location);
  });
}

void BlockPool::for_each_cell(CellParts parts, const CellVisitor& visit) const {
  const auto state = load();
  // Records of consecutive ids mostly lie next to each other in one segment,
  // so a few windowed readers turn the walk into large sequential reads.
  struct OpenReader {
    uint32_t segment_id;
    IoResult<SegmentReader> reader;
  };
  std::vector<OpenReader> readers;
  auto reader_for = [&](const Segment& segment) -> IoResult<SegmentReader>& {
    for (auto& open : readers) {
      if (open.segment_id == segment.id) return open.reader;
    }
    if (readers.size() == kIterationReaders) readers.erase(readers.begin());
    readers.push_back({segment.id, SegmentReader::open(segment, kIterationWindow)});
    return readers.back().reader;
  };

  bool more = true;
  state->index.for_each([&](CellId id, const CellLocation& location) {
    if (!more) return;
    const Segment* segment = find_segment(*state->segments, location.segment_id);
    if (segment == nullptr) {
      more = visit(id, fail(EngineError::cell_not_found(id)));
      return;
    }
    auto& reader = reader_for(*segment);
    if (!reader) {
      more = visit(id, fail(EngineError::io(reader.error())));
      return;
    }
    auto bytes = reader->bytes(location.offset, RECORD_LEN_FIELD_SIZE + size_t{location.record_len});
    if (!bytes) {
      more = visit(id, fail(EngineError::io(bytes.error())));
      return;
    }
    more = visit(id, lift_io(decode_cell_record(*bytes, segment->format_version, parts)));
  });
}

std::vector<CellId> BlockPool::cell_ids() const { return load()->index.ids(); }

uint64_t BlockPool::len() const { return load()->index.size(); }

std::shared_ptr<const SegmentList> BlockPool::segments() const { return load()->segments; }

Result<void> BlockPool::reload(const ScanVisitor& visitor, std::optional<SegmentBound> bound) {
  CDW_ASSIGN_OR_RETURN(const std::vector<SegmentFile> files, lift_io(list_segment_files(dir_, fs_)));
  CDW_ASSIGN_OR_RETURN(const auto notes, segment_cut_notes(fs_, dir_));
  WriteGuard guard(*this);
  // Rebuilt from the files as they are now, the way open builds it: every id
  // points at its newest copy, and segments removed by another handle's
  // compaction leave no entries behind. Neither what a failed call of this
  // handle left nor what a cut note rules out is read.
  adopt_notes(notes);
  CDW_ASSIGN_OR_RETURN(auto state,
                       index_files(fs_, dir_, files, merged_limits(failed_ends_, notes), visitor, access_, bound));
  publish(std::move(state));
  return {};
}

Result<BlockPool::AppendedReload> BlockPool::reload_appended(const ScanVisitor& visitor,
                                                             std::optional<SegmentBound> bound) {
  CDW_ASSIGN_OR_RETURN(const std::vector<SegmentFile> files, lift_io(list_segment_files(dir_, fs_)));
  WriteGuard guard(*this);
  AppendedReload result;
  const auto state = load();
  const SegmentList& held = *state->segments;
  // Only the newest segment read may have grown since: every one below it
  // was below the writer's active segment when it was read, so read whole.
  const bool read_any = !held.empty();
  const uint32_t newest_read = read_any ? held.back()->id : 0;
  const auto vanished = [](const IoError& error) { return error.is_not_found(); };
  SegmentList segments;
  std::unordered_set<uint32_t> listed;
  CellIndexEditor editor(state->index);
  for (const auto& file : files) {
    if (bound && file.id > bound->active) break;
    listed.insert(file.id);
    const std::shared_ptr<const Segment>* known = find_segment_entry(held, file.id);
    const bool fresh = known == nullptr;
    if (fresh && read_any && file.id < newest_read) {
      result.followed = false;
      return result;
    }
    if (!fresh && file.id != newest_read) {  // known: so some were read
      segments.push_back(*known);
      continue;
    }
    Segment segment;
    if (fresh) {
      auto opened = Segment::open(fs::join(dir_, file.name), file.id, fs_, segments.size() < MAX_HELD_SEGMENT_FILES);
      if (!opened && vanished(opened.error())) continue;
      CDW_ASSIGN_OR_RETURN(segment, lift_io(std::move(opened)));
    } else {
      segment = **known;
    }
    ScanOptions options = indexing_scan(segment, editor, visitor);
    options.start = fresh ? 0 : (*known)->write_offset;
    if (bound && file.id == bound->active) options.limit = bound->length;
    auto scanned = scan_segment(segment, options);
    if (!scanned && vanished(scanned.error())) continue;
    CDW_ASSIGN_OR_RETURN(const SegmentScan scan, lift_io(std::move(scanned)));
    // Shorter than what was read of it: not the file this pool read.
    if (!fresh && scan.file_size < (*known)->write_offset) {
      result.followed = false;
      return result;
    }
    segment.write_offset = scan.end;
    segments.push_back(std::make_shared<const Segment>(std::move(segment)));
  }
  // Entries left pointing into a segment that went belong to records the
  // writer dropped when it compacted that segment away.
  std::unordered_set<uint32_t> gone;
  for (const auto& segment : held) {
    if (!listed.contains(segment->id)) gone.insert(segment->id);
  }
  if (!gone.empty()) {
    state->index.for_each([&](CellId id, const CellLocation& location) {
      if (!gone.contains(location.segment_id)) return;
      const CellLocation* now = editor.find(id);
      if (now != nullptr && gone.contains(now->segment_id)) result.vanished.push_back(id);
    });
    for (CellId id : result.vanished) editor.erase(id);
  }
  publish(std::make_shared<const State>(
      State{std::make_shared<const SegmentList>(std::move(segments)), std::move(editor).finish()}));
  return result;
}

Result<CompactionStats> BlockPool::compact(const std::unordered_set<CellId>& live) {
  return compact([&live](CellId id) { return live.contains(id); });
}

Result<CompactionStats> BlockPool::compact(const LivePredicate& is_live, const std::function<void()>& before_remove) {
  WriteGuard guard(*this);
  CDW_TRY(make_noted_cuts());
  const auto state = load();
  const SegmentList& current = *state->segments;
  if (current.size() < 2) return CompactionStats{};

  struct Candidate {
    std::shared_ptr<const Segment> segment;
    SegmentScan scan;
    std::vector<ScannedRecord> live;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i + 1 < current.size(); ++i) {
    const auto& segment = current[i];
    CDW_ASSIGN_OR_RETURN(SegmentScan scan, scan_segment(*segment));
    if (scan.records.empty()) continue;
    // Only the copy the index points at is live; an older copy of a live id
    // is as dead as a deleted cell and must never replace the current one.
    std::vector<ScannedRecord> live;
    for (const auto& r : scan.records) {
      const CellLocation* at = state->index.find(r.cell_id);
      if (at != nullptr && at->segment_id == segment->id && at->offset == r.offset && is_live(r.cell_id)) {
        live.push_back(r);
      }
    }
    const double ratio = static_cast<double>(live.size()) / static_cast<double>(scan.records.size());
    if (ratio < COMPACTION_LIVE_RATIO) candidates.push_back({segment, std::move(scan), std::move(live)});
  }
  if (candidates.empty()) return CompactionStats{};

  CompactionStats stats;
  SegmentList segments = current;
  Touched touched;
  auto moved = [&]() CDW_REQUIRES(write_lock_) -> Result<void> {
    CellIndexEditor editor(state->index);
    std::vector<uint8_t> scratch;
    for (const auto& candidate : candidates) {
      if (!candidate.live.empty()) {
        CDW_TRY(roll_over_if_needed(segments));
        const Segment& active = *segments.back();
        CDW_ASSIGN_OR_RETURN(SegmentWriter writer, begin_write(active, touched));
        CDW_ASSIGN_OR_RETURN(SegmentReader reader, lift_io(SegmentReader::open(*candidate.segment, size_t{1} << 16)));
        for (const auto& r : candidate.live) {
          CDW_ASSIGN_OR_RETURN(auto bytes, reader.bytes(r.offset, RECORD_LEN_FIELD_SIZE + size_t{r.record_len}));
          // Decoded to prove the record sound; moved as its own bytes so the
          // copy is bit-identical and nothing is quantised twice.
          CDW_TRY(decode_cell_record(bytes, candidate.segment->format_version));
          scratch.clear();
          CDW_TRY(append_as_v2(bytes, candidate.segment->format_version, scratch));
          CDW_TRY(writer.put_encoded(scratch));
        }
        CDW_TRY(writer.commit());
        for (const auto& w : writer.records()) editor.set(w.cell_id, CellLocation{w.offset, active.id, w.record_len});
        stats.cells_moved += writer.records().size();
        segments.back() = with_write_offset(active, writer.end());
      }
      stats.bytes_reclaimed += candidate.scan.file_size;
    }
    for (const auto& candidate : candidates) {
      for (const auto& r : candidate.scan.records) {
        const CellLocation* at = editor.find(r.cell_id);
        if (at != nullptr && at->segment_id == candidate.segment->id && at->offset == r.offset) editor.erase(r.cell_id);
      }
      std::erase(segments, candidate.segment);
    }
    // The moved copies' directory entries must be durable before an original goes.
    CDW_TRY(lift_io(fs_.sync_dir(dir_)));
    publish(std::make_shared<const State>(
        State{std::make_shared<const SegmentList>(std::move(segments)), std::move(editor).finish()}));
    return {};
  }();
  if (!moved) {
    undo(touched);
    return fail(moved.error());
  }
  settled(touched);
  stats.segments_compacted = candidates.size();
  for (const auto& candidate : candidates) failed_ends_.erase(candidate.segment->id);
  if (before_remove) before_remove();

  // Published first: a file that cannot be removed is only wasted space, and
  // its copies are older than the moved ones, so a reopen still finds the
  // current records.
  std::optional<EngineError> first_failure;
  for (const auto& candidate : candidates) {
    auto removed = fs_.unlink(candidate.segment->path);
    if (!removed && !first_failure) first_failure = EngineError::io(removed.error());
  }
  if (first_failure) return fail(std::move(*first_failure));
  return stats;
}

}  // namespace cdw_storage
