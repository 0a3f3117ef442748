// Waiting in tests without depending on timing: poll a condition until it
// holds, under a deadline that only a hang ever reaches, and tell when
// another thread of this process is asleep in the kernel, so that a test acts
// once a thread is observably blocked instead of after a guessed pause.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace cdw_test {

// Long enough that a loaded machine never reaches it; only a hang does.
inline constexpr std::chrono::seconds WAIT_DEADLINE{30};

// Polls `condition` until it holds or `timeout` passes; returns whether it
// held.
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::steady_clock::duration timeout = WAIT_DEADLINE) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The kernel's id of the calling thread, for is_asleep.
inline pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process is asleep in the kernel (state S). A
// thread that publishes its id and then has nothing left to do but take a
// lock or wait on a condition is, once asleep, blocked in that wait. A thread
// that has ended is not asleep.
inline bool is_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "tid (name) S ...": the name may hold spaces and parentheses; the state
  // follows the last ')'.
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

}  // namespace cdw_test
