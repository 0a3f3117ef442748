// Low-rank adapter ("synapsis") entries per owner, in the append-only file
// "synaptic.cdw". Matrices are stored as IEEE 754 half-precision bit
// patterns; converting from and to float32 is the caller's job.
//
// File layout: no header; records back to back, little-endian:
//   u32 record_len (bytes after this field = 38 + 2 x (|lora_a| + |lora_b|))
//   u64 id | u64 owner | u32 rank | u32 d_model | u16 scale (half bits)
//   u64 last_used | f32 quality | rank x d_model u16 lora_a | as many lora_b
// The matrices' lengths are not stored: each is rank x d_model values.
//
// The file is scanned once at open into a list of (id, owner, offset). An
// empty record (a length field of 0) holds no adapter and is skipped, as
// earlier builds did, so a run of zeros (a file whose length outlived its
// bytes) is read past. A record whose length field disagrees with its rank x
// d_model was never written by the engine, and it ends the scan like a record
// that runs past the end (a torn tail). That damaged tail, and empty records
// that reach the end of the file, are cut off before the next append. The
// scan reads no further than a cut note beside the file allows (cut_note.h).
//
// No lock of its own: the engine appends while held exclusively and loads
// while held shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "storage/access.h"
#include "storage/append_tail.h"

namespace cdw_storage {

using cdw_core::IoResult;

inline constexpr const char* SYNAPTIC_FILE = "synaptic.cdw";
// Bytes of a record after its length field, besides the two matrices.
inline constexpr uint32_t SYNAPSIS_RECORD_FIXED_SIZE = 38;

struct SynapsisEntry {
  uint64_t id = 0;  // the caller's id; not unique
  uint64_t owner = 0;
  std::vector<uint16_t> lora_a;  // rank x d_model half-precision values
  std::vector<uint16_t> lora_b;  // rank x d_model half-precision values
  uint16_t scale = 0;            // half precision
  uint32_t rank = 0;
  uint32_t d_model = 0;
  uint64_t last_used = 0;
  float quality = 0.0f;

  bool operator==(const SynapsisEntry&) const = default;
};

class SynapticFile {
 public:
  struct SynapsisIndexEntry {
    uint64_t id = 0;
    uint64_t owner = 0;
    uint64_t offset = 0;  // of the record's length field
  };

  // Creates `dir` and an empty file when missing, then scans the file. An
  // error creating, opening or reading it is returned. Read-only, nothing is
  // created and a missing file holds no entries; its owner never appends.
  // A reader reads no further than `limit` bytes (reader_boundary.h).
  static IoResult<SynapticFile> open(const std::string& dir, cdw_core::fs::FileSystem& fs,
                                     Access access = Access::ReadWrite, uint64_t limit = UINT64_MAX);

  // Appends one record through an 8 KiB buffer and fdatasyncs, then lists it.
  // Both matrices must hold rank x d_model values ("adapter matrix length
  // does not match rank x d_model" otherwise); a record longer than u32::MAX
  // fails with "record too large". Nothing is written on either error, and a
  // failed write leaves no partial record in the file.
  IoResult<void> append(const SynapsisEntry& entry);

  // A reader's: lists the file's entries again, as far as `limit`. A
  // failure leaves the list as it was.
  IoResult<void> rescan(uint64_t limit);
  // A reader's: lists only the entries appended since its last open or
  // rescan, as far as `limit`. A failure leaves the list as it was.
  IoResult<void> rescan_appended(uint64_t limit);

  // Every stored entry of the owner, in file order; any failure fails the
  // whole call.
  IoResult<std::vector<SynapsisEntry>> load_owner(uint64_t owner) const;

  const std::vector<SynapsisIndexEntry>& entries() const { return entries_; }
  // Whether a failed append could not be undone durably (append_tail.h):
  // the engine then takes no more writes.
  bool undo_lost() const { return tail_.undo_lost(); }
  const std::string& path() const { return path_; }
  // Where the acknowledged records end.
  uint64_t end() const { return tail_.end(); }

 private:
  SynapticFile(cdw_core::fs::FileSystem& fs, std::string dir, std::string path)
      : fs_(&fs), dir_(std::move(dir)), path_(std::move(path)) {}
  // Lists the records from `from`, a record boundary, to `limit`.
  IoResult<void> scan(uint64_t limit, uint64_t from = 0);

  cdw_core::fs::FileSystem* fs_ = nullptr;
  std::string dir_;
  std::string path_;
  std::vector<SynapsisIndexEntry> entries_;
  // Where the next append goes: after the last complete record (a torn tail
  // or a failed append's remains are cut first).
  AppendTail tail_;
};

}  // namespace cdw_storage
