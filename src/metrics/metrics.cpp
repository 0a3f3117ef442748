/*
 * Keeps process-wide counters, gauges and histograms behind one mutex and renders them as
 * Prometheus text. Each histogram is a Summary: an all-time sum and count plus a ring of
 * QuantileSketch buckets keyed by clock period, which render merges into one sketch to read the
 * quantiles. The recorder sits in a slot that is created once and never freed. The free record and
 * confirmed-read functions look it up without a lock and drop their update while none is
 * installed.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

namespace cdw_metrics {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Quantiles come from a sketch with bounded memory: values fall into
// logarithmically spaced bins whose width is kRelativeAccuracy of their
// value, so every reported quantile is within that relative error of a value
// of the right rank. The extremes (quantiles 0 and 1) are exact.
constexpr double kRelativeAccuracy = 0.001;
// With a = kRelativeAccuracy, gamma is (1 + a) / (1 - a), about 1.002002. Bin i covers
// (gamma^(i-1), gamma^i], so a point inside it is at most a, relatively, from either end.
constexpr double kGamma = (1 + kRelativeAccuracy) / (1 - kRelativeAccuracy);
// Values below this (zero, and anything negative) share one bin.
constexpr double kMinIndexable = 1e-9;

// Bins are kept in a std::map, so iterating from the lowest index walks the values in ascending
// order, which quantile() relies on.
class QuantileSketch {
 public:
  void add(double v) {
    ++count_;
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
    if (v < kMinIndexable) {
      ++low_;
    } else {
      static const double log_gamma = std::log(kGamma);
      // For v = 1 the log is 0 and the index is 0; for v = gamma^3 it is 3.
      ++bins_[static_cast<int32_t>(std::ceil(std::log(v) / log_gamma))];
    }
  }
  void merge(const QuantileSketch& other) {
    count_ += other.count_;
    low_ += other.low_;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
    for (const auto& [index, n] : other.bins_) bins_[index] += n;
  }
  // Resets to the empty state, with the infinite min and max, so a reused bucket forgets every
  // earlier value.
  void clear() { *this = QuantileSketch{}; }

  // NaN when empty.
  double quantile(double q) const {
    if (count_ == 0) return std::numeric_limits<double>::quiet_NaN();
    if (q <= 0.0) return min_;
    if (q >= 1.0) return max_;
    // The 0-based rank of the wanted value: with 5 values and q = 0.5 the rank is 2, so the walk
    // stops at the third value in order.
    const double rank = q * static_cast<double>(count_ - 1);
    double seen = static_cast<double>(low_);
    // The low bin stands for zero, clamped into [min, max] so an all-negative sample still reports
    // a value it could have seen.
    if (seen > rank) return std::clamp(0.0, min_, max_);
    for (const auto& [index, n] : bins_) {
      seen += static_cast<double>(n);
      // 2 gamma^i / (gamma + 1) lies inside bin i, within a relative error of a from both of its
      // ends. Clamping keeps a reported value between the exact extremes.
      if (seen > rank) return std::clamp(2 * std::pow(kGamma, index) / (kGamma + 1), min_, max_);
    }
    return max_;
  }

 private:
  std::map<int32_t, uint64_t> bins_;
  uint64_t low_ = 0;
  uint64_t count_ = 0;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
};

// "NaN", "+Inf", "-Inf", or the shortest text that reads back as the value.
std::string format_value(double v) {
  // Prometheus text spells the non-finite values this way.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no format argument, to_chars writes the shortest text that reads back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// Metric names are [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]*;
// anything else becomes '_' so that the text always parses.
std::string sanitize_name(std::string_view name, bool colon_allowed) {
  std::string out(name);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    (colon_allowed && c == ':');
    if (!ok) c = '_';
  }
  // A name that is empty or starts with a digit gets a leading '_', so "9x" becomes "_9x", ""
  // becomes "_" and "a-b" becomes "a_b".
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

// Escapes backslash, double quote and newline, the only three characters the exposition format
// escapes inside a quoted label value.
std::string escape_label_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string render_labels(const std::vector<MetricLabel>& labels, const char* extra_name = nullptr,
                          const std::string& extra_value = {}) {
  // No labels gives an empty string, so the line reads "name value" with no braces.
  if (labels.empty() && extra_name == nullptr) return {};
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::string& name, const std::string& value) {
    if (!first) out += ',';
    first = false;
    out += sanitize_name(name, false) + "=\"" + escape_label_value(value) + "\"";
  };
  for (const auto& l : labels) add(l.name, l.value);
  if (extra_name != nullptr) add(extra_name, extra_value);
  return out + "}";
}

}  // namespace

// A histogram: all-time sum and count, and a rolling window of sketches, one
// per SUMMARY_BUCKET_DURATION period, of which the last SUMMARY_BUCKET_COUNT
// periods (the current one included) are live.
struct MetricsRecorder::Summary {
  struct Bucket {
    // The minimum period never equals a real one, so a bucket that was never written is left out
    // of live().
    int64_t period = std::numeric_limits<int64_t>::min();
    QuantileSketch sketch;
  };
  std::array<Bucket, SUMMARY_BUCKET_COUNT> window;
  double sum = 0.0;
  uint64_t count = 0;

  static int64_t period_of(SteadyClock::time_point t) {
    // Whole seconds divided by the bucket length: at 65 s with 20 s buckets the period is 3.
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() / SUMMARY_BUCKET_DURATION.count();
  }
  static size_t slot_of(int64_t period) {
    const auto n = static_cast<int64_t>(SUMMARY_BUCKET_COUNT);
    // Adding n before the second modulo keeps negative periods in range: period -1 with n = 3
    // gives slot 2.
    return static_cast<size_t>(((period % n) + n) % n);
  }
  void record(double v, SteadyClock::time_point now) {
    sum += v;
    ++count;
    const int64_t period = period_of(now);
    Bucket& b = window[slot_of(period)];
    // A slot is reused SUMMARY_BUCKET_COUNT periods later. A different period means its old
    // contents have left the window and are cleared before the new value is added.
    if (b.period != period) {
      b.period = period;
      b.sketch.clear();
    }
    b.sketch.add(v);
  }
  QuantileSketch live(SteadyClock::time_point now) const {
    const int64_t current = period_of(now);
    QuantileSketch merged;
    for (const Bucket& b : window) {
      // Only buckets whose period is among the last SUMMARY_BUCKET_COUNT are merged: at period 10
      // these are 8, 9 and 10. A slot not written recently still holds an older period and is
      // skipped.
      if (b.period <= current && b.period > current - static_cast<int64_t>(SUMMARY_BUCKET_COUNT)) {
        merged.merge(b.sketch);
      }
    }
    return merged;
  }
};

MetricsRecorder::MetricsRecorder() : MetricsRecorder([] { return SteadyClock::now(); }) {}
MetricsRecorder::MetricsRecorder(Clock now) : now_(std::move(now)) {}
MetricsRecorder::~MetricsRecorder() = default;

void MetricsRecorder::set_gauge(std::string_view name, double value) {
  cdw_core::MutexLock lock(mutex_);
  // The maps compare with std::less<>, so lookup works on the string_view and a std::string is
  // built only when a new name is inserted.
  auto it = gauges_.find(name);
  if (it == gauges_.end()) {
    gauges_.emplace(std::string(name), value);
  } else {
    it->second = value;
  }
}

void MetricsRecorder::increment_counter(std::string_view name, std::vector<MetricLabel> labels, uint64_t by) {
  // Sorting makes the same labels given in any order address the same series.
  std::sort(labels.begin(), labels.end());
  cdw_core::MutexLock lock(mutex_);
  auto it = counters_.find(name);
  if (it == counters_.end()) it = counters_.emplace(std::string(name), std::map<LabelSet, uint64_t>{}).first;
  uint64_t& value = it->second[std::move(labels)];
  // Saturating add: a value of max - 1 incremented by 5 stays at max instead of wrapping to 3.
  value = value > std::numeric_limits<uint64_t>::max() - by ? std::numeric_limits<uint64_t>::max() : value + by;
}

void MetricsRecorder::record_histogram(std::string_view name, double value) {
  if (!std::isfinite(value)) return;
  // The clock is read before the mutex is taken, so a caller's clock function never runs under the
  // recorder's lock.
  const auto now = now_();
  cdw_core::MutexLock lock(mutex_);
  auto it = summaries_.find(name);
  if (it == summaries_.end()) it = summaries_.emplace(std::string(name), std::make_unique<Summary>()).first;
  it->second->record(value, now);
}

std::string MetricsRecorder::render_prometheus_text() const {
  const auto now = now_();
  cdw_core::MutexLock lock(mutex_);
  std::string out;
  for (const auto& [raw_name, series] : counters_) {
    const std::string name = sanitize_name(raw_name, true);
    out += "# TYPE " + name + " counter\n";
    for (const auto& [labels, value] : series) out += name + render_labels(labels) + " " + std::to_string(value) + "\n";
    out += "\n";
  }
  for (const auto& [raw_name, value] : gauges_) {
    const std::string name = sanitize_name(raw_name, true);
    out += "# TYPE " + name + " gauge\n" + name + " " + format_value(value) + "\n\n";
  }
  for (const auto& [raw_name, summary] : summaries_) {
    const std::string name = sanitize_name(raw_name, true);
    // The quantiles cover only the live window, while _sum and _count below are all-time. An idle
    // summary therefore reports NaN quantiles beside nonzero totals.
    const QuantileSketch live = summary->live(now);
    out += "# TYPE " + name + " summary\n";
    for (double q : DEFAULT_SUMMARY_QUANTILES) {
      out += name + render_labels({}, "quantile", format_value(q)) + " " + format_value(live.quantile(q)) + "\n";
    }
    out += name + "_sum " + format_value(summary->sum) + "\n";
    out += name + "_count " + std::to_string(summary->count) + "\n\n";
  }
  return out;
}

namespace {

// The process-wide slot. Never destroyed: threads may still update metrics
// while the process exits.
struct RecorderSlot {
  // call_once makes concurrent first installs create exactly one recorder.
  std::once_flag once;
  std::shared_ptr<MetricsRecorder> handle;     // written once, under `once`
  // Stored after handle is assigned. A reader that sees a non-null pointer also sees the handle,
  // since the default atomic load and store order them.
  std::atomic<MetricsRecorder*> raw{nullptr};  // set after `handle`
};

RecorderSlot& slot() {
  // Allocated and never deleted, so the slot outlives static destruction for threads still
  // recording at exit.
  static RecorderSlot* const s = new RecorderSlot;
  return *s;
}

// A lock-free check on every update: null until the first install, and any update made then is
// dropped by the callers.
MetricsRecorder* recorder() { return slot().raw.load(); }

}  // namespace

std::shared_ptr<MetricsRecorder> install_metrics_recorder() {
  RecorderSlot& s = slot();
  std::call_once(s.once, [&s] {
    s.handle = std::make_shared<MetricsRecorder>();
    s.raw.store(s.handle.get());
  });
  return s.handle;
}

std::shared_ptr<MetricsRecorder> installed_metrics_recorder_for_test() {
  RecorderSlot& s = slot();
  // Reads handle only after raw is seen non-null, which the order of the two stores in
  // install_metrics_recorder makes valid.
  return s.raw.load() != nullptr ? s.handle : nullptr;
}

double duration_seconds(std::chrono::nanoseconds elapsed) {
  // Whole seconds and the remainder are converted separately, so the fraction keeps its precision
  // for long durations. For example, 1 500 000 000 ns gives 1 + 0.5 = 1.5.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

void record_engine_open_seconds(std::chrono::nanoseconds elapsed) {
  if (auto* r = recorder()) r->record_histogram(METRIC_ENGINE_OPEN_SECONDS, duration_seconds(elapsed));
}

void record_snapshot_write_seconds(std::chrono::nanoseconds elapsed) {
  if (auto* r = recorder()) r->record_histogram(METRIC_SNAPSHOT_WRITE_SECONDS, duration_seconds(elapsed));
}

std::optional<std::chrono::nanoseconds> confirmed_read_wait(const cdw_storage::Durability& durability, uint64_t target,
                                                            cdw_storage::WaitTimeout timeout) {
  // The wait is timed even when no recorder is installed, so the call behaves the same either way.
  const auto start = SteadyClock::now();
  auto gave_up = durability.wait_durable(target, timeout);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
  if (auto* r = recorder()) {
    // No value from wait_durable means the target was reached: only then is the wait counted as
    // "ok" and its duration recorded. A timeout is only counted.
    if (!gave_up) {
      r->increment_counter(METRIC_CONFIRMED_READ_TOTAL, {{"outcome", "ok"}});
      r->record_histogram(METRIC_CONFIRMED_READ_WAIT_SECONDS, duration_seconds(elapsed));
    } else {
      r->increment_counter(METRIC_CONFIRMED_READ_TOTAL, {{"outcome", "timeout"}});
    }
  }
  return gave_up;
}

}  // namespace cdw_metrics
