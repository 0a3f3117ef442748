// Refinement strategies: optional re-scoring of a cell-level read's candidate
// cells against the per-token store's corpus statistics.
//
// Refinement never fails: every missing prerequisite (no statistics, a query
// that is not an encoded key of the store's token dimension, no whitening, no
// feedback rows, an empty second search) falls back to a defined result.
//
// refine() takes the store mutably because the whitening fit caches its matrix
// in the store; the engine calls it under its exclusive lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/vector_index.h"

namespace cdw_index {

class PerTokenStore;

class RefinementStrategy {
 public:
  virtual ~RefinementStrategy() = default;

  // The strategy's name, with its fields where it has any, for diagnostics.
  virtual std::string debug_text() const = 0;
  // Re-scores candidates (in collection order) and returns at most k of them,
  // best first, or the candidates unchanged when a prerequisite is missing.
  // An empty fetch_key means there is no fetcher.
  virtual std::vector<IndexHit> refine(PerTokenStore& store, std::span<const float> query,
                                       std::vector<IndexHit> candidates, size_t k, std::optional<OwnerId> owner,
                                       const KeyFetcher& fetch_key) const = 0;
  // "none", "centered", "whitened" or "prf".
  virtual std::string_view name() const = 0;
  // True for NoOpStrategy only; the engine then skips refinement.
  virtual bool is_noop() const { return false; }
};

// "none": the candidates stay as they are.
class NoOpStrategy final : public RefinementStrategy {
 public:
  std::string debug_text() const override { return "NoOpStrategy"; }
  std::vector<IndexHit> refine(PerTokenStore& store, std::span<const float> query, std::vector<IndexHit> candidates,
                               size_t k, std::optional<OwnerId> owner, const KeyFetcher& fetch_key) const override;
  std::string_view name() const override { return "none"; }
  bool is_noop() const override { return true; }
};

// "centered": late-interaction scores of mean-centred token rows.
class MeanCenteredStrategy final : public RefinementStrategy {
 public:
  std::string debug_text() const override { return "MeanCenteredStrategy"; }
  std::vector<IndexHit> refine(PerTokenStore& store, std::span<const float> query, std::vector<IndexHit> candidates,
                               size_t k, std::optional<OwnerId> owner, const KeyFetcher& fetch_key) const override;
  std::string_view name() const override { return "centered"; }
};

// "whitened": the same on whitened rows; centred scoring when the store has
// no whitening matrix.
class WhiteningStrategy final : public RefinementStrategy {
 public:
  std::string debug_text() const override { return "WhiteningStrategy"; }
  std::vector<IndexHit> refine(PerTokenStore& store, std::span<const float> query, std::vector<IndexHit> candidates,
                               size_t k, std::optional<OwnerId> owner, const KeyFetcher& fetch_key) const override;
  std::string_view name() const override { return "whitened"; }
};

// "prf": pseudo-relevance feedback. The query rows move towards the mean
// token row of the first k_prime candidates (q' = f * beta + q * alpha) and
// the store is searched again with the expanded query.
class LatentPrfStrategy final : public RefinementStrategy {
 public:
  static constexpr float DEFAULT_ALPHA = 0.7f;
  static constexpr float DEFAULT_BETA = 0.3f;
  static constexpr uint64_t DEFAULT_K_PRIME = 3;

  LatentPrfStrategy(float alpha = DEFAULT_ALPHA, float beta = DEFAULT_BETA, uint64_t k_prime = DEFAULT_K_PRIME)
      : alpha_(alpha), beta_(beta), k_prime_(k_prime) {}

  // "LatentPrfStrategy { alpha: 0.7, beta: 0.3, k_prime: 3 }" for the defaults.
  std::string debug_text() const override;
  std::vector<IndexHit> refine(PerTokenStore& store, std::span<const float> query, std::vector<IndexHit> candidates,
                               size_t k, std::optional<OwnerId> owner, const KeyFetcher& fetch_key) const override;
  std::string_view name() const override { return "prf"; }

  float alpha() const { return alpha_; }
  float beta() const { return beta_; }
  uint64_t k_prime() const { return k_prime_; }

 private:
  float alpha_;       // weight of the incoming query
  float beta_;        // weight of the feedback mean
  uint64_t k_prime_;  // number of feedback cells
};

// Exact, case-sensitive: "none"; "centered" or "mean_centered"; "whitened" or
// "zca"; "prf" or "latent_prf" (alpha, beta and k_prime apply here only, each
// absent one taking its default). nullptr for anything else.
std::unique_ptr<RefinementStrategy> parse_refinement_mode(std::string_view mode, std::optional<float> alpha,
                                                          std::optional<float> beta, std::optional<uint64_t> k_prime);

// "unknown refinement mode '<mode>' (expected 'none', 'centered', 'prf', or
// 'whitened')": the report when parse_refinement_mode recognises nothing.
std::string unknown_refinement_mode_message(std::string_view mode);

// Formats a float the way the strategy's debug text shows its fields: the
// shortest text that reads back to the same value, with ".0" on whole
// numbers, an exponent below 1e-4 and from 1e16 on ("1e-5"), and "NaN",
// "inf", "-inf".
std::string debug_float(float value);

}  // namespace cdw_index
