// The adapter file's entries: appended by a writer, read back per owner.

#include "engine/engine.h"

namespace cdw_engine {

Result<void> Engine::store_synapsis(const cdw_storage::SynapsisEntry& entry) {
  CDW_TRY(require_writer());
  CDW_TRY(stores_.synaptic.append(entry));
  publish_to_readers();
  return {};
}

Result<std::vector<cdw_storage::SynapsisEntry>> Engine::load_synapsis(OwnerId owner) const {
  return cdw_core::lift_io(stores_.synaptic.load_owner(owner));
}

}  // namespace cdw_engine
