// A counter that hands out 64-bit ids in ascending order, as the engine's cell
// and pack ids are handed out.
//
// Ids never wrap: the last id a counter hands out is 2^64 - 1. A request for
// ids that do not all fit in what is left is refused with CapacityExceeded and
// takes nothing, so a writer that takes its ids before it writes anything
// refuses cleanly. A refresh only raises the counter past the ids it finds,
// so an id the directory already names is never handed out again.
//
// Ids may be set aside for a write that numbers its cells later (a queued or
// batched pack): no other request can take them meanwhile.
//
// No lock of its own: the engine changes it only while held exclusively.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"

namespace cdw_engine {

class IdCounter {
 public:
  // `name` ("cell ids", "pack ids") names the counter in its refusals.
  IdCounter(std::string name, uint64_t next) : name_(std::move(name)), next_(next) {}

  // The id the next request starts at; meaningless once used_up().
  uint64_t next() const { return next_; }
  // Every id up to 2^64 - 1 has been handed out or lies below a raise.
  bool used_up() const { return used_up_; }

  // Every id handed out from now on is above `id`; never lowers the counter.
  void raise_past(uint64_t id);

  // The first of `count` consecutive ids, now taken (0 ids: the next id,
  // nothing taken). CapacityExceeded, with nothing taken, when they do not
  // all fit beside the ids set aside.
  cdw_core::Result<uint64_t> take(uint64_t count);

  // Sets `count` ids aside for take_reserved, or refuses exactly as take.
  cdw_core::Result<void> reserve(uint64_t count);
  // Gives back `count` of the ids set aside.
  void release(uint64_t count);
  // Takes `count` of the ids set aside. They stop being set aside either
  // way; CapacityExceeded when a raise since has left too few of them.
  cdw_core::Result<uint64_t> take_reserved(uint64_t count);

 private:
  bool fits(uint64_t count) const;
  cdw_core::EngineError exhausted() const;

  std::string name_;
  uint64_t next_;
  bool used_up_ = false;
  uint64_t reserved_ = 0;
};

}  // namespace cdw_engine
