/*
 * Tests the metrics recorder's Prometheus text output by feeding it counters, gauges and summaries
 * under a clock the test moves by hand, then checking the rendered text either verbatim or as the
 * Python prometheus_client parser reads it. parse_with_prometheus_client writes the text and a
 * small script to a scratch directory, runs python3 on them and reads back one tab-separated line
 * per sample. find then looks a sample up by its name and sorted label string. The summary test
 * moves the clock to age samples out of the rolling window. The process-wide test installs the
 * shared recorder from several threads at once and feeds it through confirmed reads and the
 * engine's duration helpers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "file_support.h"
#include "metrics/metrics.h"
#include "storage/durability.h"
#include "wait_support.h"

using namespace cdw_metrics;
using namespace std::chrono_literals;
using cdw_storage::DurabilityTracker;
using cdw_storage::WaitTimeout;

namespace {

// A clock the test moves by hand.
struct FakeClock {
  // Starts 1000 hours past the steady_clock epoch. The tests only ever add to it, so the recorder
  // sees time move by exactly the amounts they set.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The lambda captures this, so the FakeClock must outlive every recorder built from it. A change
  // to now is seen at the recorder's next read of the clock.
  MetricsRecorder::Clock fn() {
    return [this] { return now; };
  }
};

// One sample as the Prometheus project's own parser reads it.
struct ParsedSample {
  std::string family;
  std::string type;
  std::string name;
  std::string labels;  // "k=v,k=v", sorted; backslash and newline escaped
  double value = 0;
};

// Runs the text through prometheus_client's text_string_to_metric_families
// (the real consumer of this text) under /usr/bin/python3.
std::vector<ParsedSample> parse_with_prometheus_client(const std::string& text) {
  const cdw_test::TempDir scratch("metrics");
  const std::filesystem::path dir = scratch.path();
  std::ofstream(dir / "metrics.txt") << text;
  // The script joins each sample's labels as k=v sorted by key and escapes backslash and newline
  // in the values, so a sample stays one line and one tab-separated field. It writes the value
  // with repr, so 1e-300 and -inf come back in a form std::stod reads exactly.
  std::ofstream(dir / "parse.py") << R"PY(import sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1]) as f:
    text = f.read()
with open(sys.argv[2], "w") as out:
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            labels = ",".join(k + "=" + v.replace("\\", "\\\\").replace("\n", "\\n")
                              for k, v in sorted(s.labels.items()))
            out.write(f"{family.name}\t{family.type}\t{s.name}\t{labels}\t{s.value!r}\n")
)PY";
  // The parser's stderr goes to a file so that a failure can show its message next to the text it
  // rejected.
  const std::string command = "/usr/bin/python3 " + (dir / "parse.py").string() + " " + (dir / "metrics.txt").string() +
                              " " + (dir / "parsed.tsv").string() + " 2>" + (dir / "stderr.txt").string();
  // A nonzero status covers both a parser rejection and a missing python3 or prometheus_client.
  // Either way the test fails with stderr and the text, and the sample list comes back empty.
  const int status = std::system(command.c_str());
  std::vector<ParsedSample> samples;
  if (status != 0) {
    std::stringstream err;
    err << std::ifstream(dir / "stderr.txt").rdbuf();
    ADD_FAILURE() << "the Prometheus parser rejected the text (needs /usr/bin/python3 with "
                     "python3-prometheus-client, see scripts/install-deps):\n"
                  << err.str() << "\n--- text ---\n"
                  << text;
  } else {
    std::ifstream in(dir / "parsed.tsv");
    std::string line;
    while (std::getline(in, line)) {
      std::stringstream fields(line);
      ParsedSample s;
      std::string value;
      std::getline(fields, s.family, '\t');
      std::getline(fields, s.type, '\t');
      std::getline(fields, s.name, '\t');
      std::getline(fields, s.labels, '\t');
      std::getline(fields, value, '\t');
      // repr writes NaN as nan. It is mapped here explicitly so the NaN quantiles of an empty
      // window come back as NaN.
      s.value = value == "nan" ? std::nan("") : std::stod(value);
      samples.push_back(s);
    }
  }
  return samples;
}

// Returns the first sample whose name and label string both match exactly, or null. Labels must be
// given in the script's sorted, escaped k=v form, e.g. "quantile=0.5", or "" for none.
const ParsedSample* find(const std::vector<ParsedSample>& samples, const std::string& name, const std::string& labels) {
  for (const auto& s : samples) {
    if (s.name == name && s.labels == labels) return &s;
  }
  return nullptr;
}

// The expected text shows the order: counters, then gauges, then summaries. Each kind is sorted by
// family name and each family's samples by label value, with a blank line after every family,
// whatever the order of the calls.
TEST(MetricsRecorder, RendersFamiliesInAFixedOrder) {
  FakeClock clock;
  MetricsRecorder r(clock.fn());
  r.record_histogram("cdw_b_seconds", 0.25);
  r.set_gauge("cdw_z_gauge", 7);
  r.increment_counter("cdw_y_total", {{"outcome", "timeout"}});
  r.set_gauge("cdw_a_gauge", 9007199254740992.0);  // 2^53, exact
  r.increment_counter("cdw_y_total", {{"outcome", "ok"}}, 2);
  r.record_histogram("cdw_a_seconds", 1.5);
  r.set_gauge("cdw_z_gauge", 8);  // last value wins

  // With a single sample a summary reports that sample at every quantile from 0 to 1, e.g. 1.5
  // seven times. 2^53 prints as a plain integer with no exponent.
  EXPECT_EQ(r.render_prometheus_text(),
            "# TYPE cdw_y_total counter\n"
            "cdw_y_total{outcome=\"ok\"} 2\n"
            "cdw_y_total{outcome=\"timeout\"} 1\n"
            "\n"
            "# TYPE cdw_a_gauge gauge\n"
            "cdw_a_gauge 9007199254740992\n"
            "\n"
            "# TYPE cdw_z_gauge gauge\n"
            "cdw_z_gauge 8\n"
            "\n"
            "# TYPE cdw_a_seconds summary\n"
            "cdw_a_seconds{quantile=\"0\"} 1.5\n"
            "cdw_a_seconds{quantile=\"0.5\"} 1.5\n"
            "cdw_a_seconds{quantile=\"0.9\"} 1.5\n"
            "cdw_a_seconds{quantile=\"0.95\"} 1.5\n"
            "cdw_a_seconds{quantile=\"0.99\"} 1.5\n"
            "cdw_a_seconds{quantile=\"0.999\"} 1.5\n"
            "cdw_a_seconds{quantile=\"1\"} 1.5\n"
            "cdw_a_seconds_sum 1.5\n"
            "cdw_a_seconds_count 1\n"
            "\n"
            "# TYPE cdw_b_seconds summary\n"
            "cdw_b_seconds{quantile=\"0\"} 0.25\n"
            "cdw_b_seconds{quantile=\"0.5\"} 0.25\n"
            "cdw_b_seconds{quantile=\"0.9\"} 0.25\n"
            "cdw_b_seconds{quantile=\"0.95\"} 0.25\n"
            "cdw_b_seconds{quantile=\"0.99\"} 0.25\n"
            "cdw_b_seconds{quantile=\"0.999\"} 0.25\n"
            "cdw_b_seconds{quantile=\"1\"} 0.25\n"
            "cdw_b_seconds_sum 0.25\n"
            "cdw_b_seconds_count 1\n"
            "\n");
  EXPECT_EQ(MetricsRecorder(clock.fn()).render_prometheus_text(), "") << "nothing registered, nothing rendered";
}

TEST(MetricsRecorder, SummaryQuantilesOverTheRollingWindow) {
  FakeClock clock;
  MetricsRecorder r(clock.fn());
  // The 1000 samples 0.001 to 1.000 sum to 1000·1001/2/1000 = 500.5, as checked below. The NaN is
  // not counted, so the count stays 1000.
  for (int i = 1; i <= 1000; ++i) r.record_histogram("cdw_wait_seconds", i / 1000.0);
  r.record_histogram("cdw_wait_seconds", std::nan(""));  // dropped
  auto quantiles = [&](const std::vector<ParsedSample>& parsed) {
    std::vector<double> out;
    // %g prints the quantiles as 0, 0.5, 0.999 and 1, the same label values the recorder writes. A
    // missing sample becomes -1 so that the expectations fail instead of crashing.
    for (double q : DEFAULT_SUMMARY_QUANTILES) {
      char label[32];
      std::snprintf(label, sizeof label, "quantile=%g", q);
      const ParsedSample* s = find(parsed, "cdw_wait_seconds", label);
      out.push_back(s ? s->value : -1);
    }
    return out;
  };

  auto parsed = parse_with_prometheus_client(r.render_prometheus_text());
  auto q = quantiles(parsed);
  // Exact extremes; the rest within the sketch's 0.1 % of the value of that rank.
  const double expected[] = {0.001, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0};
  EXPECT_EQ(q[0], 0.001);
  EXPECT_EQ(q[6], 1.0);
  // For the 0.9 quantile, for example, the allowed error is 0.9·0.0015 + 0.001 = 0.00235.
  for (size_t i = 1; i < 6; ++i) EXPECT_NEAR(q[i], expected[i], expected[i] * 0.0015 + 0.001) << "quantile " << i;
  ASSERT_NE(find(parsed, "cdw_wait_seconds_count", ""), nullptr);
  EXPECT_EQ(find(parsed, "cdw_wait_seconds_count", "")->value, 1000);
  EXPECT_NEAR(find(parsed, "cdw_wait_seconds_sum", "")->value, 500.5, 1e-9);

  // 40 s on, the first bucket is still in the window of three 20 s buckets.
  clock.now += 40s;
  // This sample lands in a later bucket. The minimum is still 0.001, because the first bucket has
  // not yet left the window.
  r.record_histogram("cdw_wait_seconds", 5.0);
  EXPECT_EQ(quantiles(parse_with_prometheus_client(r.render_prometheus_text()))[0], 0.001);

  // 20 s later the first bucket has left the window; sum and count are all-time.
  clock.now += 20s;
  parsed = parse_with_prometheus_client(r.render_prometheus_text());
  // Only the 5.0 sample is left in the window, so every quantile, both extremes included, reads
  // 5.0, while the count of 1001 still includes the samples that aged out.
  for (double v : quantiles(parsed)) EXPECT_EQ(v, 5.0);
  EXPECT_EQ(find(parsed, "cdw_wait_seconds_count", "")->value, 1001);

  // With nothing recorded for a whole window the quantiles are NaN.
  clock.now += 60s;
  parsed = parse_with_prometheus_client(r.render_prometheus_text());
  for (double v : quantiles(parsed)) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(find(parsed, "cdw_wait_seconds_count", "")->value, 1001);
}

TEST(MetricsRecorder, OddNamesAndLabelValuesStillParse) {
  FakeClock clock;
  MetricsRecorder r(clock.fn());
  r.increment_counter("cdw_odd_total", {{"outcome", "quote\" back\\slash\nnewline"}, {"9bad-name", "x"}});
  r.set_gauge("cdw-dashed gauge", -std::numeric_limits<double>::infinity());
  r.set_gauge("cdw_tiny", 1e-300);
  auto parsed = parse_with_prometheus_client(r.render_prometheus_text());
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_NE(find(parsed, "cdw_odd_total", "_9bad_name=x,outcome=quote\" back\\\\slash\\nnewline"), nullptr);
  ASSERT_NE(find(parsed, "cdw_dashed_gauge", ""), nullptr);
  EXPECT_EQ(find(parsed, "cdw_dashed_gauge", "")->value, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(find(parsed, "cdw_tiny", "")->value, 1e-300);
}

// Everything that touches the process-wide recorder lives in this one test,
// so it holds whether the test binary runs it alone or after the others.
TEST(ProcessWideRecorder, InstalledOnceAndFedByTheEngineUpdates) {
  // The pre-install update is made only when no recorder exists yet. That way the "dropped" check
  // below also holds when a recorder was already installed.
  if (installed_metrics_recorder_for_test() == nullptr) {
    record_snapshot_write_seconds(1s);  // no recorder yet: the update is dropped
  }

  std::vector<std::future<std::shared_ptr<MetricsRecorder>>> installs;
  // Nine concurrent installs (eight async plus the one below) must all return the same shared
  // recorder.
  for (int i = 0; i < 8; ++i) installs.push_back(std::async(std::launch::async, install_metrics_recorder));
  const auto handle = install_metrics_recorder();
  for (auto& f : installs) EXPECT_EQ(f.get(), handle);
  EXPECT_EQ(installed_metrics_recorder_for_test(), handle);

  auto before = parse_with_prometheus_client(handle->render_prometheus_text());
  EXPECT_EQ(find(before, "cdw_snapshot_write_seconds_count", ""), nullptr)
      << "the update before installing was dropped";
  EXPECT_EQ(find(before, "cdw_confirmed_read_total", "outcome=ok"), nullptr);

  // The offsets are the engine's to issue and mark; the wait only reads them.
  DurabilityTracker durability;
  // The first issued offset is 1, which the waiter then waits on.
  EXPECT_EQ(durability.issue(), 1u);

  // One confirmed read that waits successfully, one that times out.
  std::atomic<pid_t> waiter_id{0};
  // The waiter stores its kernel thread id so the poll below can see it asleep in the wait. A
  // successful wait returns nullopt.
  auto waiter = std::async(std::launch::async, [&] {
    waiter_id = cdw_test::current_thread_id();
    return confirmed_read_wait(durability, 1, WaitTimeout{30, 0});
  });
  // Asleep in its wait (or, were it not to wait, returned) before the mark.
  EXPECT_TRUE(cdw_test::wait_until([&] {
    // A ready future covers a wait that returned without ever sleeping.
    return waiter.wait_for(0s) == std::future_status::ready || (waiter_id != 0 && cdw_test::is_asleep(waiter_id));
  }));
  // Marking every issued offset durable wakes the waiter, which is then counted as outcome=ok.
  durability.mark_durable(durability.issued());
  EXPECT_EQ(waiter.get(), std::nullopt);
  // Offset 2 was never issued, so the 1 ms timeout elapses and the result is non-empty. That read
  // is counted as outcome=timeout.
  EXPECT_TRUE(confirmed_read_wait(durability, 2, WaitTimeout{0, 1'000'000}).has_value());

  // 1500 ms must render as a median of exactly 1.5, and 2 s 250 ms as a sum of exactly 2.25.
  record_engine_open_seconds(1500ms);
  record_snapshot_write_seconds(2s + 250ms);

  auto parsed = parse_with_prometheus_client(handle->render_prometheus_text());
  auto value = [&](const std::string& name, const std::string& labels = "") {
    const ParsedSample* s = find(parsed, name, labels);
    EXPECT_NE(s, nullptr) << name << "{" << labels << "}";
    return s ? s->value : std::nan("");
  };
  EXPECT_EQ(value("cdw_confirmed_read_total", "outcome=ok"), 1.0);
  EXPECT_EQ(value("cdw_confirmed_read_total", "outcome=timeout"), 1.0);
  EXPECT_EQ(value("cdw_confirmed_read_wait_seconds_count"), 1.0) << "a timed-out wait records no duration";
  EXPECT_GT(value("cdw_confirmed_read_wait_seconds", "quantile=1"), 0.0);
  EXPECT_EQ(value("cdw_engine_open_seconds", "quantile=0.5"), 1.5);
  EXPECT_EQ(value("cdw_engine_open_seconds_count"), 1.0);
  EXPECT_EQ(value("cdw_snapshot_write_seconds_sum"), 2.25);

  // The parser names a counter's family without the _total suffix that the sample itself carries.
  for (const auto& s : parsed) {
    if (s.name == "cdw_confirmed_read_total") {
      EXPECT_EQ(s.family, "cdw_confirmed_read");
      EXPECT_EQ(s.type, "counter");
    }
    if (s.name.starts_with("cdw_engine_open_seconds")) {
      EXPECT_EQ(s.type, "summary");
    }
  }
}

// 3 s + 1 ns must equal 3.0 + 1e-9 exactly, which means whole seconds and nanoseconds are
// converted separately and then added.
TEST(Metrics, DurationSecondsAreWholeSecondsPlusNanos) {
  EXPECT_EQ(duration_seconds(0ns), 0.0);
  EXPECT_EQ(duration_seconds(1500ms), 1.5);
  EXPECT_EQ(duration_seconds(3s + 1ns), 3.0 + 1e-9);
}

}  // namespace
