// Waiting in tests without depending on timing: poll a condition until it
// holds, under a deadline that only a hang ever reaches, and tell when
// another thread of this process is asleep in the kernel, so that a test acts
// once a thread is observably blocked instead of after a guessed pause.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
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

// The first call of a forked child: a child that hangs (a lock its parent
// will never release, a pipe nobody writes) dies at the deadline instead of
// hanging the test.
inline void die_at_deadline_in_child() { ::alarm(static_cast<unsigned>(WAIT_DEADLINE.count())); }

// Reaps `child`, waiting for it up to `timeout`; a child still running then
// is killed and reaped, and nullopt returned (as when it cannot be waited
// for). The child's wait status otherwise.
inline std::optional<int> reap_within_deadline(pid_t child,
                                               std::chrono::steady_clock::duration timeout = WAIT_DEADLINE) {
  int status = 0;
  pid_t reaped = 0;
  const bool ended = wait_until([&] { return (reaped = ::waitpid(child, &status, WNOHANG)) != 0; }, timeout);
  if (ended) return reaped == child ? std::optional<int>(status) : std::nullopt;
  ::kill(child, SIGKILL);
  (void)::waitpid(child, &status, 0);
  return std::nullopt;
}

// Whether a wait status is a normal exit with status 0.
inline bool exited_cleanly(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace cdw_test
