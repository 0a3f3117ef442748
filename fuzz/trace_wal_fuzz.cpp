// The trace log "trace.wal" with untrusted bytes after its acknowledged
// records, and the record codec.
//
// Input: u8 count, then bytes. The log first receives (count & 15) edges of
// its own; the bytes follow them as a damaged tail (with none written they
// are the whole file).
//
// Properties:
//  - replay returns every acknowledged edge first, in order, and a reader
//    leaves the file as it is;
//  - the writer's open cuts the damaged tail at the end of what replay
//    returned, so an edge appended then is replayed after those edges;
//  - every 26-byte record that decodes encodes back to the same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "trace/trace_wal.h"

namespace {

using cdw_trace::TraceEdge;
using cdw_trace::TraceWal;

TraceEdge make_edge(uint64_t i) {
  return TraceEdge{.src_cell = 1 + i,
                   .dst_cell = 100 + i * i,
                   .timestamp_ns = 1'700'000'000'000'000'000 + i,
                   .edge_type = static_cast<cdw_core::EdgeType>(i % 4)};
}

void check_prefix(const std::vector<TraceEdge>& replayed, const std::vector<TraceEdge>& acknowledged) {
  FUZZ_CHECK(replayed.size() >= acknowledged.size());
  for (size_t i = 0; i < acknowledged.size(); ++i) FUZZ_CHECK(replayed[i] == acknowledged[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cdw_fuzz::Input in(data, size);
  const size_t count = in.take<uint8_t>() & 15;
  const auto tail = in.rest();

  for (size_t at = 0; at + cdw_trace::TRACE_RECORD_SIZE <= tail.size(); at += cdw_trace::TRACE_RECORD_SIZE) {
    const auto bytes = tail.subspan(at).first<cdw_trace::TRACE_RECORD_SIZE>();
    if (auto edge = cdw_trace::decode_trace_record(bytes)) {
      const auto encoded = cdw_trace::encode_trace_record(*edge);
      FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), bytes.begin()));
    }
  }

  const std::string dir = cdw_fuzz::Scratch::get().fresh("trace_wal");
  auto wal = TraceWal::open(dir, cdw_core::fs::real_file_system());
  FUZZ_CHECK(wal.has_value());
  std::vector<TraceEdge> acknowledged;
  for (size_t i = 0; i < count; ++i) {
    acknowledged.push_back(make_edge(i));
    FUZZ_CHECK(wal->append(acknowledged.back()).has_value());
  }
  cdw_fuzz::write_file(wal->path(), tail, /*append=*/true);
  const std::vector<uint8_t> damaged = cdw_fuzz::read_file(wal->path());

  auto reader = TraceWal::open(dir, cdw_core::fs::real_file_system(), cdw_storage::Access::ReadOnly);
  FUZZ_CHECK(reader.has_value());
  auto replayed = reader->replay();
  FUZZ_CHECK(replayed.has_value());
  check_prefix(*replayed, acknowledged);
  FUZZ_CHECK(cdw_fuzz::read_file(wal->path()) == damaged);

  auto writer = TraceWal::open(dir, cdw_core::fs::real_file_system());
  FUZZ_CHECK(writer.has_value());
  FUZZ_CHECK(cdw_fuzz::read_file(wal->path()).size() == replayed->size() * cdw_trace::TRACE_RECORD_SIZE);
  const TraceEdge appended = make_edge(99);
  FUZZ_CHECK(writer->append(appended).has_value());
  auto after = writer->replay();
  FUZZ_CHECK(after.has_value());
  check_prefix(*after, *replayed);
  FUZZ_CHECK(after->size() == replayed->size() + 1);
  FUZZ_CHECK(after->back() == appended);
  return 0;
}
