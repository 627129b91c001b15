// Clang's thread-safety attributes under short names; other compilers see nothing.
// `make check` compiles the library once with -Wthread-safety -Werror to check them.
// The analysis has no recursive capability: the locks are recursive at run time,
// but a lock taken where the analysis sees it held is reported; nested paths
// are written as helpers that say ZIDUD_REQUIRES instead.
#pragma once

#if defined(__clang__)
#define ZIDUD_TSA(x) __attribute__((x))
#else
#define ZIDUD_TSA(x)
#endif

#define ZIDUD_CAPABILITY(x) ZIDUD_TSA(capability(x))
#define ZIDUD_SCOPED_CAPABILITY ZIDUD_TSA(scoped_lockable)
#define ZIDUD_GUARDED_BY(x) ZIDUD_TSA(guarded_by(x))
#define ZIDUD_REQUIRES(...) ZIDUD_TSA(requires_capability(__VA_ARGS__))
#define ZIDUD_ACQUIRE(...) ZIDUD_TSA(acquire_capability(__VA_ARGS__))
#define ZIDUD_RELEASE(...) ZIDUD_TSA(release_capability(__VA_ARGS__))
#define ZIDUD_TRY_ACQUIRE(...) ZIDUD_TSA(try_acquire_capability(__VA_ARGS__))
#define ZIDUD_EXCLUDES(...) ZIDUD_TSA(locks_excluded(__VA_ARGS__))
#define ZIDUD_RETURN_CAPABILITY(x) ZIDUD_TSA(lock_returned(x))
#define ZIDUD_NO_THREAD_SAFETY_ANALYSIS ZIDUD_TSA(no_thread_safety_analysis)
