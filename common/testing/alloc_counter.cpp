/*
 * Counts heap allocations per thread and for the whole process, and can abort on the first one
 * inside a marked section. Every counted allocation passes through Note, reached either from the
 * AddressSanitizer malloc hook or from the replaced operator new, depending on the build. Note
 * itself must not allocate, since it runs in the middle of an allocation.
 */
#include "common/testing/alloc_counter.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ALLOC_HOOKS 1
#endif
#endif

namespace corvane::testkit {
namespace {

// Initial-exec TLS: reading these inside an allocation must not itself allocate.
thread_local std::uint64_t t_count __attribute__((tls_model("initial-exec"))) = 0;
thread_local const char* t_trap __attribute__((tls_model("initial-exec"))) = nullptr;
// Relaxed order is enough because the total only counts and does not publish other data to the
// reading thread.
std::atomic<std::uint64_t> g_count{0};

void Note() {
  ++t_count;
  g_count.fetch_add(1, std::memory_order_relaxed);
  if (t_trap == nullptr) return;
  const char* what = t_trap;
  // Disarmed before reporting, so an allocation made on the way to abort cannot enter the report a
  // second time.
  t_trap = nullptr;
  constexpr char kPrefix[] = "heap allocation inside an allocation-free section: ";
  // Raw write is used because stdio could allocate a buffer here. The prefix length leaves out the
  // terminating zero.
  ssize_t ignored = ::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  ignored = ::write(STDERR_FILENO, what, std::strlen(what));
  ignored = ::write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  std::abort();
}

}  // namespace

std::uint64_t AllocationCount() { return t_count; }
std::uint64_t ProcessAllocationCount() { return g_count.load(std::memory_order_relaxed); }

// Only the pointer is kept, so the text must outlive the trap.
AllocationTrap::AllocationTrap(const char* what) { t_trap = what; }
// Clears the trap instead of restoring an earlier one, so the end of an inner trap would disarm
// the outer one too.
AllocationTrap::~AllocationTrap() { t_trap = nullptr; }

}  // namespace corvane::testkit

#ifdef CORVANE_ALLOC_HOOKS

// The sanitizer runtime calls these for every allocation it serves, operator new included.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void OnMalloc(const volatile void*, std::size_t) { corvane::testkit::Note(); }
void OnFree(const volatile void*) {}
// The initializer installs the hooks during static initialization, so allocations made before that
// point are not counted.
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace

#else

// Replacing the allocation functions is what this file is for; GCC cannot see that the malloc'd
// memory of operator new is what operator delete frees.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
void* Allocate(std::size_t n) {
  corvane::testkit::Note();
  // malloc(0) may return null, which would look like a failure here, so at least one byte is
  // requested.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* AllocateAligned(std::size_t n, std::align_val_t al) {
  corvane::testkit::Note();
  const auto a = static_cast<std::size_t>(al);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: 20 bytes at alignment 16 become 32.
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  corvane::testkit::Note();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  corvane::testkit::Note();
  return std::malloc(n ? n : 1);
}
// Every form of delete can use free, because both malloc and aligned_alloc memory is released that
// way.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
