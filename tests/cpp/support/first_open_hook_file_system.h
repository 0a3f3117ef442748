// A file system that runs a hook once, just before the first open of a file
// whose path ends in a given suffix: tests use it to let another handle act
// at the moment a reader or writer is about to open that file.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "forwarding_file_system.h"

namespace cdw_test {

class FirstOpenHookFileSystem : public ForwardingFileSystem {
 public:
  FirstOpenHookFileSystem() : ForwardingFileSystem(cdw_core::fs::real_file_system()) {}

  // Runs `before` once, before the first open of a file whose path ends in
  // `suffix`; a later call replaces a hook that has not run yet.
  void before_open(std::string suffix, std::function<void()> before) {
    suffix_ = std::move(suffix);
    before_ = std::move(before);
  }
  // Whether the hook has run. Named apart from `fired` so that wrappers
  // deriving from this one keep their own.
  bool open_hook_ran() const { return ran_; }

  IoResult<File> open(const std::string& path, OpenMode mode) override {
    if (before_ && path.ends_with(suffix_)) {
      ran_ = true;
      std::exchange(before_, nullptr)();
    }
    return ForwardingFileSystem::open(path, mode);
  }

 private:
  std::string suffix_;
  std::function<void()> before_;
  bool ran_ = false;
};

}  // namespace cdw_test
