// An allocator for arrays that grow with the store (tables indexed by id,
// per-node arrays): a buffer of MAPPED_ALLOCATION_BYTES or more is a mapping
// of its own, so the buffer a growing vector lets go of is returned to the
// system at once. Through malloc such a buffer often lands in the heap, where
// it stays resident as a hole once something long-lived is placed above it;
// a store filled in batches then holds a dead copy of every table it grew.
// Smaller buffers come from operator new as usual.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace cdw_core {

inline constexpr size_t MAPPED_ALLOCATION_BYTES = size_t{256} << 10;

template <typename T>
class MappedAllocator {
 public:
  using value_type = T;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < MAPPED_ALLOCATION_BYTES) return static_cast<T*>(::operator new (bytes, std::align_val_t{alignof(T)}));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  // n is the count given to allocate, as the standard guarantees.
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < MAPPED_ALLOCATION_BYTES) {
      ::operator delete (p, std::align_val_t{alignof(T)});
      return;
    }
    ::munmap(p, bytes);
  }

  template <typename U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace cdw_core
