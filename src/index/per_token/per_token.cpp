// The per-token store's state: construction, insert, remove, size and the
// lookup of a cell's token rows. The statistics are in
// per_token_statistics.cpp, the searches in per_token_search.cpp.
#include "index/per_token/per_token.h"

#include <algorithm>

#include <immintrin.h>

#include "keys/int8_group.h"
#include "keys/key_view.h"
#include "keys/simd_distance.h"

namespace cdw_index {

using cdw_keys::cpu_has_avx2;
using cdw_keys::int8_group_quantize;
using cdw_keys::INT8_GROUP_SIZE;
using cdw_keys::int8_quantize_vector;
using cdw_keys::Int8GroupQuantized;
using cdw_keys::Int8Vector;
using cdw_keys::key_view_to_dense;
using cdw_keys::KeyView;

// --- GroupInt8Rows ---------------------------------------------------------

uint64_t GroupInt8Rows::groups() const { return (dim + INT8_GROUP_SIZE - 1) / INT8_GROUP_SIZE; }

GroupInt8Rows GroupInt8Rows::quantize(std::span<const float> rows, uint64_t dim) {
  GroupInt8Rows packed;
  packed.dim = dim;
  if (dim == 0) return packed;
  packed.n_rows = rows.size() / dim;
  packed.data.reserve(packed.n_rows * packed.padded_dim());
  packed.scales.reserve(packed.n_rows * packed.groups());
  for (uint64_t r = 0; r < packed.n_rows; ++r) {
    const Int8GroupQuantized q = int8_group_quantize(dim, rows.subspan(r * dim, dim));
    packed.data.insert(packed.data.end(), q.data.begin(), q.data.end());
    packed.scales.insert(packed.scales.end(), q.scales.begin(), q.scales.end());
  }
  return packed;
}

namespace {

// code * scale for one group of 32, eight values per step; the conversion of
// an int8 to float is exact, so each value is rounded once, as in the loop.
__attribute__((target("avx2"))) void dequantize_group_avx2(const int8_t* codes, float scale, float* out) {
  const __m256 s = _mm256_set1_ps(scale);
  for (size_t j = 0; j < INT8_GROUP_SIZE; j += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + j));
    const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    _mm256_storeu_ps(out + j, _mm256_mul_ps(values, s));
  }
}

}  // namespace

void GroupInt8Rows::dequantize_row(uint64_t row, float* out) const {
  const int8_t* codes = data.data() + row * padded_dim();
  const float* row_scales = scales.data() + row * groups();
  const uint64_t full_groups = cpu_has_avx2() ? dim / INT8_GROUP_SIZE : 0;
  for (uint64_t g = 0; g < full_groups; ++g) {
    dequantize_group_avx2(codes + g * INT8_GROUP_SIZE, row_scales[g], out + g * INT8_GROUP_SIZE);
  }
  for (uint64_t i = full_groups * INT8_GROUP_SIZE; i < dim; ++i) {
    out[i] = static_cast<float>(codes[i]) * row_scales[i / INT8_GROUP_SIZE];
  }
}

std::vector<float> GroupInt8Rows::dequantize(uint64_t expected_dim) const {
  if (expected_dim != dim) return {};
  std::vector<float> rows(n_rows * dim);
  for (uint64_t r = 0; r < n_rows; ++r) dequantize_row(r, rows.data() + r * dim);
  return rows;
}

// --- Construction, insert, remove ---------------------------------------------

PerTokenStore::PerTokenStore(bool aggregate_top_m, PerTokenConfig config, size_t decoded_row_capacity,
                             size_t tier_capacity, bool eager, std::shared_ptr<DenseKeyArena> keys)
    : aggregate_top_m_(aggregate_top_m),
      config_(config),
      eager_(eager),
      keys_(keys ? std::move(keys) : std::make_shared<DenseKeyArena>()),
      decoded_rows_(decoded_row_capacity),
      int8_tier_(tier_capacity) {}

void PerTokenStore::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
  const auto view = KeyView::parse(key);
  if (!view) return;
  const KeyView::PerToken* tokens = view->per_token();
  // A plain key is one token row: the whole key.
  const std::span<const float> rows = tokens ? tokens->rows : key;
  const uint64_t d = tokens ? tokens->dim : key.size();
  const uint64_t n = tokens ? tokens->n_tokens : 1;

  if (!dim_) dim_ = d;
  ensure_accumulators(d);
  for (uint64_t r = 0; r < n; ++r) {
    const auto row = rows.subspan(r * d, d);
    for (uint64_t i = 0; i < d; ++i) token_sum_[i] += row[i];
    ++token_count_;
    if (covariance_enabled_) accumulate_covariance(row);
    if (eager_) append_eager_row(cell_id, owner, row);
  }
  if (!eager_ && tokens) {
    int8_tier_.put(cell_id, std::make_shared<const GroupInt8Rows>(GroupInt8Rows::quantize(rows, d)));
  }

  token_counts_[cell_id] += n;
  token_rows_total_ += n;
  // A plain key is its own dense view: only an encoded key's mean is built.
  if (tokens) {
    put_dense(cell_id, key_view_to_dense(*view), owner, true);
  } else {
    put_dense(cell_id, key, owner, false);
  }
}

// Rows are located at index * row_dim, so a row of another length than the
// first one would shift every row after it: such a row is left out of the
// eager layout (the statistics still count it).
void PerTokenStore::append_eager_row(CellId cell_id, OwnerId owner, std::span<const float> row) {
  if (eager_rows_.row_count() == 0) {
    eager_rows_.row_dim = row.size();
  } else if (row.size() != eager_rows_.row_dim) {
    return;
  }
  const Int8Vector q = int8_quantize_vector(row);
  eager_rows_.data.insert(eager_rows_.data.end(), q.values.begin(), q.values.end());
  eager_rows_.scales.push_back(q.scale);
  eager_rows_.cell_ids.push_back(cell_id);
  eager_rows_.owners.push_back(owner);
}

namespace {

// Drops the eager rows of the cells `drop` names, keeping the order of the
// rest, in one pass over the rows.
template <typename Drop>
void drop_eager_rows(EagerRows& rows, Drop&& drop) {
  size_t kept = 0;
  for (size_t i = 0; i < rows.row_count(); ++i) {
    if (drop(rows.cell_ids[i])) continue;
    if (kept != i) {
      std::copy_n(rows.data.begin() + static_cast<ptrdiff_t>(i * rows.row_dim), rows.row_dim,
                  rows.data.begin() + static_cast<ptrdiff_t>(kept * rows.row_dim));
      rows.scales[kept] = rows.scales[i];
      rows.cell_ids[kept] = rows.cell_ids[i];
      rows.owners[kept] = rows.owners[i];
    }
    ++kept;
  }
  rows.data.resize(kept * rows.row_dim);
  rows.scales.resize(kept);
  rows.cell_ids.resize(kept);
  rows.owners.resize(kept);
}

}  // namespace

void PerTokenStore::remove(CellId cell_id) { remove_many(std::span(&cell_id, 1)); }

void PerTokenStore::remove_many(std::span<const CellId> cell_ids) {
  if (cell_ids.empty()) return;
  if (eager_ && eager_rows_.row_dim > 0 && eager_rows_.row_count() > 0) {
    std::vector<CellId> sorted(cell_ids.begin(), cell_ids.end());
    std::sort(sorted.begin(), sorted.end());
    drop_eager_rows(eager_rows_,
                    [&](CellId row_cell) { return std::binary_search(sorted.begin(), sorted.end(), row_cell); });
  }
  int8_tier_.erase_many(cell_ids);
  std::vector<CellId> held;
  held.reserve(cell_ids.size());
  for (CellId cell_id : cell_ids) {
    forget_token_count(cell_id);
    if (forget_dense(cell_id)) held.push_back(cell_id);
  }
  keys_->release_many(held, DenseKeyHolder::PerToken);
}

void PerTokenStore::forget_token_count(CellId cell_id) {
  if (const uint64_t* count = token_counts_.find(cell_id)) {
    token_rows_total_ -= *count;
    token_counts_.erase(cell_id);
  }
}

// --- Dense views ----------------------------------------------------------------

std::vector<float> PerTokenStore::dense_copy(CellId cell_id) const {
  const auto found = keys_->find(cell_id, DenseKeyHolder::PerToken);
  if (!found) return {};
  std::vector<float> out(found->shard->dim());
  found->shard->copy_slot(found->slot, out.data());
  return out;
}

void PerTokenStore::put_dense(CellId cell_id, std::span<const float> dense, OwnerId owner, bool per_token) {
  drop_dense(cell_id);  // a cell inserted again replaces its entry
  keys_->hold(cell_id, owner, dense, DenseKeyHolder::PerToken);
  if (per_token) ++per_token_cells_;
  dense_keys_.put(cell_id, DenseEntry{owner, per_token});
}

void PerTokenStore::drop_dense(CellId cell_id) {
  if (forget_dense(cell_id)) keys_->release(cell_id, DenseKeyHolder::PerToken);
}

bool PerTokenStore::forget_dense(CellId cell_id) {
  const DenseEntry* entry = dense_keys_.find(cell_id);
  if (entry == nullptr) return false;
  if (entry->per_token) --per_token_cells_;
  dense_keys_.erase(cell_id);
  return true;
}

size_t PerTokenStore::len() const { return eager_ ? eager_rows_.row_count() : token_rows_total_; }

// --- Row lookups ----------------------------------------------------------------

SharedRows PerTokenStore::cell_rows(CellId cell_id, const KeyFetcher& fetch_key, uint64_t dim) const {
  if (SharedRows cached = decoded_rows_.get(cell_id)) return cached;

  // The tier mutex is released before the decoded-row mutex is taken: the two
  // are never held together.
  if (SharedTierRows tier = int8_tier_.get(cell_id); tier && tier->dim == dim) {
    auto rows = std::make_shared<const std::vector<float>>(tier->dequantize(dim));
    decoded_rows_.put(cell_id, rows);
    return rows;
  }

  if (!fetch_key) return nullptr;
  const std::optional<std::vector<float>> key = fetch_key(cell_id);
  if (!key) return nullptr;
  const auto view = KeyView::parse(*key);
  if (!view || !view->is_per_token() || view->per_token()->dim != dim) return nullptr;
  const auto body = view->per_token()->rows;
  auto rows = std::make_shared<const std::vector<float>>(body.begin(), body.end());
  decoded_rows_.put(cell_id, rows);
  return rows;
}

std::vector<std::pair<std::vector<float>, OwnerId>> PerTokenStore::cell_token_rows(CellId cell_id,
                                                                                   const KeyFetcher& fetch_key) const {
  std::vector<std::pair<std::vector<float>, OwnerId>> out;
  const DenseEntry* entry = dense_keys_.find(cell_id);
  // A cell stored with a plain key has no rows to recover from storage; only
  // its eager row (if any) describes it.
  if (fetch_key && dim_ && *dim_ != 0 && entry != nullptr && entry->per_token) {
    if (SharedRows rows = cell_rows(cell_id, fetch_key, *dim_)) {
      const uint64_t d = *dim_;
      const size_t n = rows->size() / d;
      out.reserve(n);
      for (size_t r = 0; r < n; ++r) {
        const auto begin = rows->begin() + static_cast<ptrdiff_t>(r * d);
        out.emplace_back(std::vector<float>(begin, begin + static_cast<ptrdiff_t>(d)), entry->owner);
      }
      return out;
    }
  }
  const EagerRows& rows = eager_rows_;
  for (size_t i = 0; i < rows.row_count(); ++i) {
    if (rows.cell_ids[i] != cell_id) continue;
    const auto codes = rows.row(i);
    std::vector<float> row(codes.size());
    for (size_t j = 0; j < codes.size(); ++j) row[j] = static_cast<float>(codes[j]) * rows.scales[i];
    out.emplace_back(std::move(row), rows.owners[i]);
  }
  return out;
}

// --- Inspection -------------------------------------------------------------------

uint64_t PerTokenStore::token_count_of(CellId cell_id) const {
  const uint64_t* count = token_counts_.find(cell_id);
  return count == nullptr ? 0 : *count;
}

std::optional<std::vector<float>> PerTokenStore::dense_key(CellId cell_id) const {
  if (!dense_keys_.contains(cell_id)) return std::nullopt;
  return dense_copy(cell_id);
}

}  // namespace cdw_index
