// Clang's thread-safety attributes, under short names. With clang and -Wthread-safety a field
// read or written without the lock that guards it, or a function called without the lock it
// requires, is a compile error; other compilers see nothing.
#ifndef TAZU_M_AUDIO_THREAD_SAFETY_H
#define TAZU_M_AUDIO_THREAD_SAFETY_H

#if defined(__clang__)
#define TAZU_TSA(x) __attribute__((x))
#else
#define TAZU_TSA(x)
#endif

// A type whose objects are locks.
#define TAZU_CAPABILITY(name) TAZU_TSA(capability(name))
// A type that holds a lock from its construction to its destruction.
#define TAZU_SCOPED_CAPABILITY TAZU_TSA(scoped_lockable)
// A field read and written only with the lock held.
#define TAZU_GUARDED_BY(lock) TAZU_TSA(guarded_by(lock))
// A function called only with the locks held, which it leaves held.
#define TAZU_REQUIRES(...) TAZU_TSA(requires_capability(__VA_ARGS__))
// A function called only without the locks, typically because it takes them itself.
#define TAZU_EXCLUDES(...) TAZU_TSA(locks_excluded(__VA_ARGS__))
#define TAZU_ACQUIRE(...) TAZU_TSA(acquire_capability(__VA_ARGS__))
#define TAZU_RELEASE(...) TAZU_TSA(release_capability(__VA_ARGS__))
#define TAZU_TRY_ACQUIRE(...) TAZU_TSA(try_acquire_capability(__VA_ARGS__))
#define TAZU_RETURN_CAPABILITY(lock) TAZU_TSA(lock_returned(lock))
// Hides a function from the analysis; each use says why the analysis cannot follow it.
#define TAZU_NO_THREAD_SAFETY_ANALYSIS TAZU_TSA(no_thread_safety_analysis)

#endif
