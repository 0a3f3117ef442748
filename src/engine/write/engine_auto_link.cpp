// The pack write that links the new pack to the most similar earlier pack of
// the same owner.
#include <utility>

#include "core/wall_clock.h"
#include "engine/engine.h"
#include "engine/read/read_results.h"
#include "engine/trace_links.h"
#include "engine/write/auto_link.h"

namespace cdw_engine {

Result<AutoLinkedWrite> Engine::mem_write_pack_with_auto_link(PackWriteRequest request, float threshold) {
  CDW_TRY(require_writer());  // before the read, which touches the pack it finds
  // Readers are told once, at the end, of the pack and its link: what it
  // publishes is synced by then, whether the link was made or failed.
  publication_held_ = true;
  Result<AutoLinkedWrite> written = [&] {
    try {
      return write_and_link(std::move(request), threshold);
    } catch (...) {
      publication_held_ = false;
      publish_to_readers();
      throw;
    }
  }();
  publication_held_ = false;
  publish_to_readers();
  return written;
}

Result<AutoLinkedWrite> Engine::write_and_link(PackWriteRequest request, float threshold) {
  // The read comes first, so it never finds the new pack itself. It touches
  // the pack it returns, linked or not.
  std::optional<PackId> earlier;
  if (pack_directory_.pack_count() > 0) {
    CDW_ASSIGN_OR_RETURN(auto best, mem_read_pack(request.retrieval_key, 1, request.owner));
    if (!best.empty() && best.front().score >= threshold) earlier = best.front().pack_id;
  }

  CDW_ASSIGN_OR_RETURN(const PackId pack_id, mem_write_pack(std::move(request)));
  AutoLinkedWrite written{pack_id, {}};
  if (!earlier) return written;

  // A queued pack is not in the pack directory until its batch is written;
  // writing the queue now lets the link always find the new pack. A failed
  // write fails this call, whose pack then leaves the queue. (An earlier pack
  // exists, so the key dimension was fixed before this write.)
  if (write_buffer_ && !write_buffer_->empty()) CDW_TRY(flush_for_queued_pack(pack_id, false));
  CDW_TRY(cdw_engine::add_pack_edge(pack_directory_, stores_.trace_wal, trace_graph_, pack_id, *earlier,
                                    cdw_core::EdgeType::Follows, cdw_core::wall_clock_ns()));
  written.linked.push_back(*earlier);
  return written;
}

}  // namespace cdw_engine
