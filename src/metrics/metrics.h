// The process-wide metrics recorder and its Prometheus text exposition.
//
// One recorder per process, installed at the first engine open and never
// removed; every engine keeps a shared handle to it. Updates made while none
// is installed are dropped. Counters and gauges render as such; every
// histogram renders as a summary with DEFAULT_SUMMARY_QUANTILES over a rolling
// window of 3 buckets of 20 s, plus its all-time `_sum` and `_count`. Metrics
// never expire. Updates and rendering cannot fail and are safe from any
// thread; the recorder's own mutex is never held with another lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "storage/durability.h"

namespace cdw_metrics {

inline constexpr std::string_view METRIC_ENGINE_OPEN_SECONDS = "cdw_engine_open_seconds";
inline constexpr std::string_view METRIC_ISSUED_OFFSET = "cdw_issued_offset";
inline constexpr std::string_view METRIC_DURABLE_OFFSET = "cdw_durable_offset";
inline constexpr std::string_view METRIC_SNAPSHOT_WRITE_SECONDS = "cdw_snapshot_write_seconds";
inline constexpr std::string_view METRIC_CONFIRMED_READ_TOTAL = "cdw_confirmed_read_total";
inline constexpr std::string_view METRIC_CONFIRMED_READ_WAIT_SECONDS = "cdw_confirmed_read_wait_seconds";
inline constexpr std::string_view METRIC_GRAPH_SAVE_FAILURES_TOTAL = "cdw_graph_save_failures_total";

inline constexpr std::array<double, 7> DEFAULT_SUMMARY_QUANTILES{0.0, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0};
inline constexpr std::chrono::seconds SUMMARY_BUCKET_DURATION{20};
inline constexpr size_t SUMMARY_BUCKET_COUNT = 3;

struct MetricLabel {
  std::string name;
  std::string value;
  auto operator<=>(const MetricLabel&) const = default;
};

class MetricsRecorder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  MetricsRecorder();                    // on the monotonic clock
  explicit MetricsRecorder(Clock now);  // a clock of the caller's (tests)
  ~MetricsRecorder();
  MetricsRecorder(const MetricsRecorder&) = delete;
  MetricsRecorder& operator=(const MetricsRecorder&) = delete;

  void set_gauge(std::string_view name, double value);
  void increment_counter(std::string_view name, std::vector<MetricLabel> labels, uint64_t by = 1);
  // Non-finite values are dropped.
  void record_histogram(std::string_view name, double value);

  // The text exposition of every registered metric. Families come in a fixed
  // order: counters, then gauges, then summaries, each kind sorted by name;
  // within a family the series are sorted by their labels.
  std::string render_prometheus_text() const;

 private:
  struct Summary;
  using LabelSet = std::vector<MetricLabel>;

  Clock now_;
  mutable cdw_core::Mutex mutex_;
  std::map<std::string, std::map<LabelSet, uint64_t>, std::less<>> counters_ CDW_GUARDED_BY(mutex_);
  std::map<std::string, double, std::less<>> gauges_ CDW_GUARDED_BY(mutex_);
  std::map<std::string, std::unique_ptr<Summary>, std::less<>> summaries_ CDW_GUARDED_BY(mutex_);
};

// Installs the process-wide recorder on the first call (exactly once, also
// when engines open on several threads at once) and returns the handle; later
// calls return the same handle.
std::shared_ptr<MetricsRecorder> install_metrics_recorder();
// For tests: the installed recorder, or null before the first install.
std::shared_ptr<MetricsRecorder> installed_metrics_recorder_for_test();

// A duration as the metrics carry it: whole seconds plus nanoseconds / 1e9.
double duration_seconds(std::chrono::nanoseconds elapsed);

// The system's metric updates, all on the process-wide recorder.

// Records `cdw_engine_open_seconds` (after a successful open).
void record_engine_open_seconds(std::chrono::nanoseconds elapsed);
// Records `cdw_snapshot_write_seconds` (after a successful snapshot).
void record_snapshot_write_seconds(std::chrono::nanoseconds elapsed);
// A confirmed read's wait: counts it in `cdw_confirmed_read_total` by outcome
// ("ok" or "timeout") and, when it reached the target, records its duration
// in `cdw_confirmed_read_wait_seconds`. Returns what wait_durable returned.
std::optional<std::chrono::nanoseconds> confirmed_read_wait(const cdw_storage::Durability& durability, uint64_t target,
                                                            cdw_storage::WaitTimeout timeout);

}  // namespace cdw_metrics
