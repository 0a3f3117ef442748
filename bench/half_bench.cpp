// Single <-> half conversion throughput: the run-time chosen kernel and the
// portable one, beside a memcpy of the same output size as the floor.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/half.h"

using Clock = std::chrono::steady_clock;

template <typename F>
double per_element_ns(F&& f, size_t n, int rounds) {
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (static_cast<double>(n) * rounds);
}

int main() {
  constexpr size_t n = 1 << 20;
  constexpr int rounds = 50;
  std::vector<float> floats(n), back(n);
  std::vector<uint16_t> halves(n), copy(n);
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  for (auto& f : floats) f = dist(rng);

  // Copies n * 2 bytes, the size of n 16-bit halves, the same output size the narrowing kernels
  // write.
  const double floor_ns = per_element_ns([&] { std::memcpy(copy.data(), halves.data(), n * 2); }, n, rounds);
  const double narrow_ns = per_element_ns([&] { cdw_core::floats_to_halves(floats, halves); }, n, rounds);
  const double narrow_portable_ns =
      per_element_ns([&] { cdw_core::half_kernels::floats_to_halves_portable(floats, halves); }, n, rounds);
  // Runs after the narrowing passes, so halves holds converted values when it is widened.
  const double widen_ns = per_element_ns([&] { cdw_core::halves_to_floats(halves, back); }, n, rounds);
  const double widen_portable_ns =
      per_element_ns([&] { cdw_core::half_kernels::halves_to_floats_portable(halves, back); }, n, rounds);

  // Reported first so the dispatched figures can be read against what the run-time check found.
  std::printf("F16C available: %s\n", cdw_core::half_kernels::f16c_available() ? "yes" : "no");
  std::printf("%-22s %10s %12s\n", "ns/element", "measured", "vs memcpy");
  std::printf("%-22s %10.3f %12.2f\n", "memcpy (floor)", floor_ns, 1.0);
  std::printf("%-22s %10.3f %12.2f\n", "narrow (dispatched)", narrow_ns, narrow_ns / floor_ns);
  std::printf("%-22s %10.3f %12.2f\n", "narrow (portable)", narrow_portable_ns, narrow_portable_ns / floor_ns);
  std::printf("%-22s %10.3f %12.2f\n", "widen (dispatched)", widen_ns, widen_ns / floor_ns);
  std::printf("%-22s %10.3f %12.2f\n", "widen (portable)", widen_portable_ns, widen_portable_ns / floor_ns);
  return 0;
}
