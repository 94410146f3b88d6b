#pragma once
// Clang's thread-safety annotations: what a lock guards, and which lock a function needs held
// or takes. Clang checks them (-Wthread-safety, on in every clang build of the library, the
// fuzz build among them); other compilers see nothing. The locks that carry them are in
// locks.h and shared_locks.h.
#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) QM_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)
// A member or variable read and written only with the lock held.
#define GUARDED_BY(lock) QM_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read and written only with the lock held.
#define PT_GUARDED_BY(lock) QM_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called with the lock held (exclusively, or at least shared).
#define REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes the lock, or gives it back.
#define ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// A function called without the lock held (it takes it itself).
#define EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns (a reference to) the lock.
#define RETURN_CAPABILITY(lock) QM_THREAD_ANNOTATION(lock_returned(lock))
