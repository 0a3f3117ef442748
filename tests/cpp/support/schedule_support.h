// The schedule in a fresh directory with a file system a test can fail, and
// the file's text, for the tests of the schedule room and of the engine's
// uses of it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <ios>
#include <sstream>
#include <string>
#include <utility>

#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "schedule/schedule.h"

namespace cdw_schedule::schedule_test {

using cdw_test::TempDir;

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class ScheduleTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_.path() + "/scheduled_actions.json"; }
  // Whether any temporary file is left in the directory.
  bool temporary_left() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (cdw_core::fs::is_temporary_name(entry.path().filename().string())) return true;
    }
    return false;
  }

  Schedule load_or_die() {
    auto loaded = Schedule::load(dir_.path(), disk_);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      return Schedule(dir_.path(), disk_);
    }
    return std::move(*loaded);
  }

  TempDir dir_;
  // What the schedules load and save through, so a test can fail one call.
  cdw_test::FaultInjectingFileSystem disk_;
};

}  // namespace cdw_schedule::schedule_test
