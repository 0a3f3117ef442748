// The Engine methods that enumerate packs or fetch a pack's text without any
// retrieval. None detaches from the interpreter.
//
// `pack_text` reads the text store through the Engine object's own handle of
// it, so it takes no engine lock and runs beside any engine operation.
//
// The listings copy the rows (and texts) under the shared engine lock and
// build the Python objects only after releasing it: creating objects under
// the lock could start a garbage collection whose finalisers wait for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "python/binding/conversions.h"
#include "python/binding/locked_call.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/py_engine.h"

namespace cdw_python {
namespace {

// ---- pack_text -------------------------------------------------------------------

constexpr const char* kPackTextParams[] = {"pack_id"};
constexpr ArgSpec kPackText{"Engine", "pack_text", kPackTextParams, 1};

PyResult<PyRef> pack_text(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  // The store is the one the engine writes and reloads; its published
  // snapshot is read without any lock.
  const std::optional<std::string> text = receiver.payload().text_store->get(pack_id);
  return to_python(text);
}

// ---- list_packs ------------------------------------------------------------------

using cdw_engine::Engine;
using cdw_engine::PackListing;

struct ListedPacks {
  std::vector<PackListing> rows;
  std::vector<std::optional<std::string>> texts;  // one per row when asked for
};

constexpr const char* kListPacksParams[] = {"owner"};
constexpr KeywordOnlyParam kListPacksKeywordOnly[] = {{"fetch_text", true}};
constexpr ArgSpec kListPacks{"Engine", "list_packs", kListPacksParams, 0, kListPacksKeywordOnly};

PyResult<PyRef> list_packs(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const std::optional<uint64_t> owner, convert_optional_argument(args, 0, "owner", to_u64));
  CDW_PY_ASSIGN(const bool fetch_text, convert_argument(args, 1, "fetch_text", to_bool));
  // The texts are taken under the same hold as the rows, so each row's text
  // is the one its pack had when it was listed.
  CDW_PY_ASSIGN(const ListedPacks listed, run_attached<LockMode::Shared>(receiver, [&](const Engine& engine) {
                  ListedPacks out{engine.list_packs(owner), {}};
                  if (fetch_text) {
                    out.texts.reserve(out.rows.size());
                    for (const PackListing& row : out.rows) out.texts.push_back(engine.text_store()->get(row.pack_id));
                  }
                  return out;
                }));

  CDW_PY_ASSIGN(PyRef list, checked(PyList_New(static_cast<Py_ssize_t>(listed.rows.size()))));
  for (std::size_t i = 0; i < listed.rows.size(); ++i) {
    const PackListing& row = listed.rows[i];
    CDW_PY_ASSIGN(PyRef dict, new_dict());
    CDW_PY_TRY(set_u64_item(dict.get(), "pack_id", row.pack_id));
    CDW_PY_TRY(set_u64_item(dict.get(), "owner", row.owner));
    CDW_PY_TRY(set_tier_item(dict.get(), static_cast<uint8_t>(row.tier)));
    CDW_PY_TRY(set_value_item(dict.get(), "importance", row.importance));
    CDW_PY_TRY(set_text_item(dict.get(), fetch_text ? listed.texts[i] : std::nullopt));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list;
}

// ---- list_packs_metadata -----------------------------------------------------------

constexpr const char* kMetadataParams[] = {"owner"};
constexpr ArgSpec kListPacksMetadata{"Engine", "list_packs_metadata", kMetadataParams, 0};

// The rows split into columns, in row order.
struct ListingColumns {
  std::vector<uint64_t> pack_ids;
  std::vector<uint64_t> owners;
  std::vector<uint8_t> tiers;
  std::vector<float> importances;
};

PyResult<PyRef> list_packs_metadata(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const std::optional<uint64_t> owner, convert_optional_argument(args, 0, "owner", to_u64));
  CDW_PY_ASSIGN(const ListingColumns columns, run_attached<LockMode::Shared>(receiver, [&](const Engine& engine) {
                  const std::vector<PackListing> rows = engine.list_packs(owner);
                  ListingColumns out;
                  out.pack_ids.reserve(rows.size());
                  out.owners.reserve(rows.size());
                  out.tiers.reserve(rows.size());
                  out.importances.reserve(rows.size());
                  for (const PackListing& row : rows) {
                    out.pack_ids.push_back(row.pack_id);
                    out.owners.push_back(row.owner);
                    out.tiers.push_back(static_cast<uint8_t>(row.tier));
                    out.importances.push_back(row.importance);
                  }
                  return out;
                }));

  // Four arrays, each filled by one copy; no object per row.
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  CDW_PY_ASSIGN(PyRef pack_ids, new_uint64_array(columns.pack_ids));
  CDW_PY_TRY(set_item(dict.get(), "pack_ids", std::move(pack_ids)));
  CDW_PY_ASSIGN(PyRef owners, new_uint64_array(columns.owners));
  CDW_PY_TRY(set_item(dict.get(), "owners", std::move(owners)));
  CDW_PY_ASSIGN(PyRef tiers, new_uint8_array(columns.tiers));
  CDW_PY_TRY(set_item(dict.get(), "tiers", std::move(tiers)));
  CDW_PY_ASSIGN(PyRef importances, new_float32_array(columns.importances));
  CDW_PY_TRY(set_item(dict.get(), "importances", std::move(importances)));
  return dict;
}

}  // namespace

std::span<const PyMethodDef> engine_listing_methods() {
  static const PyMethodDef methods[] = {
      fastcall_method<kPackText, pack_text>(
          "pack_text($self, pack_id)\n--\n\n"
          "The pack's text, or None when it has none (or no pack has that id). Takes no engine\n"
          "lock."),
      fastcall_method<kListPacks, list_packs>(
          "list_packs($self, owner=None, *, fetch_text)\n--\n\n"
          "One dict per pack (of one owner, or all), highest importance first: pack_id, owner,\n"
          "tier, importance and text (None unless `fetch_text` is true and the pack has one)."),
      fastcall_method<kListPacksMetadata, list_packs_metadata>(
          "list_packs_metadata($self, owner=None)\n--\n\n"
          "The rows of list_packs as four aligned arrays: pack_ids and owners (uint64), tiers\n"
          "(uint8) and importances (float32)."),
  };
  return methods;
}

}  // namespace cdw_python
