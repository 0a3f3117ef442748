// Clang's thread-safety annotations, spelled once for the whole tree.
//
// A lock says in code what it guards: the mutex type is a capability, the
// members it guards carry CDW_GUARDED_BY, and functions that expect a lock to
// be held (or not held) say so. The -Wthread-safety build (build-tsa in
// scripts/test) checks every use; under any other compiler the macros expand
// to nothing.
#pragma once

#if defined(__clang__)
#define CDW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CDW_THREAD_ANNOTATION(x)
#endif

// On a type: objects of it are locks ("mutex", "engine lock", ...).
#define CDW_CAPABILITY(name) CDW_THREAD_ANNOTATION(capability(name))
// On a type: an RAII object that holds a lock for its lifetime.
#define CDW_SCOPED_CAPABILITY CDW_THREAD_ANNOTATION(scoped_lockable)

// On a data member: read and written only while `lock` is held (reads while
// it is held shared, writes while it is held exclusively).
#define CDW_GUARDED_BY(lock) CDW_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer member: what it points at is guarded by `lock`.
#define CDW_PT_GUARDED_BY(lock) CDW_THREAD_ANNOTATION(pt_guarded_by(lock))

// Lock ordering between two locks.
#define CDW_ACQUIRED_BEFORE(...) CDW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define CDW_ACQUIRED_AFTER(...) CDW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller must hold the lock (exclusively / at least shared).
#define CDW_REQUIRES(...) CDW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CDW_REQUIRES_SHARED(...) CDW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define CDW_EXCLUDES(...) CDW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes / gives back the lock (no argument: `this`).
#define CDW_ACQUIRE(...) CDW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CDW_ACQUIRE_SHARED(...) CDW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define CDW_RELEASE(...) CDW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CDW_RELEASE_SHARED(...) CDW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define CDW_RELEASE_GENERIC(...) CDW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns `result`.
#define CDW_TRY_ACQUIRE(...) CDW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define CDW_TRY_ACQUIRE_SHARED(...) CDW_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: returns a reference to the given lock.
#define CDW_RETURN_CAPABILITY(lock) CDW_THREAD_ANNOTATION(lock_returned(lock))

// On a function: the analysis is off inside it. Only where ownership passes
// through something the analysis cannot follow (a lock handed over in a
// returned guard); say why beside each use.
#define CDW_NO_THREAD_SAFETY_ANALYSIS CDW_THREAD_ANNOTATION(no_thread_safety_analysis)
