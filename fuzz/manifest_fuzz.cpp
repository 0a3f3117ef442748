// The snapshot manifest "manifest.json" from untrusted bytes.
//
// Input: the manifest's text.
//
// Property: a manifest that reads renders to a text that reads back as the
// same manifest, and renders again to the same text.
#include <cstdint>
#include <string>

#include "format/json.h"
#include "fuzz_support.h"
#include "snapshot/snapshot_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = cdw_snapshot::deserialize_snapshot_manifest(cdw_format::json::document_text({data, size}));
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().message.empty());
    return 0;
  }
  const std::string text = cdw_snapshot::render_snapshot_manifest(*manifest);
  auto again = cdw_snapshot::deserialize_snapshot_manifest(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *manifest);
  FUZZ_CHECK(cdw_snapshot::render_snapshot_manifest(*again) == text);
  return 0;
}
