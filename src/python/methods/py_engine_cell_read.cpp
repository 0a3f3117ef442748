// The cell-level reads: `mem_read` for a query key and `mem_read_tokens` for a
// raw per-token query matrix, each answering a list of ReadResult objects.
//
// Both take the engine lock exclusively (a cell read promotes the keys it
// returns into the lookaside cache) and run detached from the query copy to
// the release of the lock. The importance of each returned cell is looked up
// under the same hold, right after the read, so it is the importance the
// read's own bump left behind and no other caller can change it in between.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/read/read_results.h"
#include "python/binding/conversions.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/py_engine.h"
#include "python/py_read_result.h"

namespace cdw_python {
namespace {

using cdw_engine::CellReadResult;
using cdw_engine::Engine;

// A read's cells with each one's importance after the read.
struct CellReadAnswer {
  std::vector<CellReadResult> cells;
  std::vector<float> importances;
};

// The cells `read` (Engine& -> Result<vector<CellReadResult>>) returns, each
// with its importance looked up right after the read, under the same hold.
template <typename Read>
cdw_core::Result<CellReadAnswer> read_with_importances(Engine& locked, Read& read) {
  CellReadAnswer answer;
  CDW_ASSIGN_OR_RETURN(answer.cells, read(locked));
  answer.importances.reserve(answer.cells.size());
  for (const CellReadResult& cell : answer.cells) {
    answer.importances.push_back(locked.cell_importance(cell.record.cell_id).value_or(0.0f));
  }
  return answer;
}

// Runs the read detached under the exclusive engine lock and builds the
// ReadResult list once the lock is released and the thread attached again.
// The engine's refusal of `query` (a per-token query of another width) is
// ValueError, the read's own errors RuntimeError.
template <typename Read>
PyResult<PyRef> read_cells(const EngineReceiver<SharedBorrow>& receiver, std::span<const float> query, Read&& read) {
  auto outcome = run_detached<LockMode::Exclusive>(receiver, [&](Engine& locked) -> CheckedResult<CellReadAnswer> {
    if (auto check = locked.check_read_query(query); !check) {
      return std::unexpected(std::move(check.error()));
    }
    return read_with_importances(locked, read);
  });
  CDW_PY_ASSIGN(CellReadAnswer answer, checked_engine_result(std::move(outcome)));

  CDW_PY_ASSIGN(PyRef list, checked(PyList_New(static_cast<Py_ssize_t>(answer.cells.size()))));
  for (std::size_t i = 0; i < answer.cells.size(); ++i) {
    CellReadResult& cell = answer.cells[i];
    PyReadResult result;
    result.cell_id = cell.record.cell_id;
    result.owner = cell.record.owner;
    result.score = cell.score;
    result.importance = answer.importances[i];
    result.layer = cell.record.layer;
    result.tier = static_cast<uint8_t>(cell.tier);
    result.key = std::move(cell.record.key);
    result.value = std::move(cell.record.value);
    CDW_PY_ASSIGN(PyRef object, create_read_result_object(std::move(result)));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), object.release());
  }
  return list;
}

// ---- mem_read ------------------------------------------------------------------

constexpr const char* kReadParams[] = {"query_key", "k", "owner"};
constexpr ArgSpec kRead{"Engine", "mem_read", kReadParams, 3};

PyResult<PyRef> mem_read(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const Float32Vector query, convert_argument(args, 0, "query_key", to_contiguous_float32_vector));
  CDW_PY_ASSIGN(const uint64_t k, convert_argument(args, 1, "k", to_u64));
  CDW_PY_ASSIGN(const std::optional<uint64_t> owner, convert_argument(args, 2, "owner", to_owner_filter));
  CDW_PY_TRY(require_contiguous(query));
  return read_cells(receiver, query.values, [&](Engine& engine) { return engine.mem_read(query.values, k, owner); });
}

// ---- mem_read_tokens -------------------------------------------------------------

constexpr const char* kReadTokensParams[] = {"query_tokens", "k", "owner"};
constexpr ArgSpec kReadTokens{"Engine", "mem_read_tokens", kReadTokensParams, 3};

PyResult<PyRef> mem_read_tokens(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Any strides: the matrix is copied in row-major order.
  CDW_PY_ASSIGN(const Float32Matrix tokens, convert_argument(args, 0, "query_tokens", to_float32_matrix));
  CDW_PY_ASSIGN(const uint64_t k, convert_argument(args, 1, "k", to_u64));
  CDW_PY_ASSIGN(const std::optional<uint64_t> owner, convert_argument(args, 2, "owner", to_owner_filter));
  // Only the token dimension is checked up front: the encoded key of the
  // first row carries it. A malformed matrix reads nothing, unchecked.
  std::vector<float> first_row;
  if (tokens.rows > 0 && tokens.cols > 0 && tokens.values.size() == tokens.rows * tokens.cols) {
    first_row = cdw_engine::encode_token_matrix(std::span(tokens.values).first(tokens.cols), tokens.cols);
  }
  return read_cells(receiver, first_row, [&](Engine& engine) {
    return engine.mem_read_tokens(tokens.values, tokens.rows, tokens.cols, k, owner);
  });
}

}  // namespace

std::span<const PyMethodDef> engine_cell_read_methods() {
  static const PyMethodDef methods[] = {
      fastcall_method<kRead, mem_read>(
          "mem_read($self, query_key, k, owner)\n--\n\n"
          "The top-k single cells for a query key, best first, as ReadResult objects.\n"
          "`owner` (required; None for every owner) filters by owner. The returned cells'\n"
          "keys are promoted into the lookaside cache."),
      fastcall_method<kReadTokens, mem_read_tokens>(
          "mem_read_tokens($self, query_tokens, k, owner)\n--\n\n"
          "mem_read for a per-token query given as an n_tokens x dim float32 matrix (any\n"
          "strides). An empty matrix reads nothing."),
  };
  return methods;
}

}  // namespace cdw_python
