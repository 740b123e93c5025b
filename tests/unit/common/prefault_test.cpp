// Mapping pages ahead: after each call, touching what it covered takes no
// page fault (the process's minor-fault count stays where it was).
#include "common/prefault.hpp"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vesk {
namespace {

long minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// One byte read from every page of the executable's read-only segments.
// Uninstrumented: AddressSanitizer's check of each read would touch the
// shadow of the image, whose pages fault on their first use.
[[gnu::no_sanitize_address]] int read_image(struct dl_phdr_info* info, std::size_t, void* sum) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD || (p.p_flags & PF_W) != 0) continue;
    const auto begin = (info->dlpi_addr + p.p_vaddr) & ~std::uintptr_t{4095};
    for (std::uintptr_t a = begin; a < info->dlpi_addr + p.p_vaddr + p.p_memsz; a += 4096) {
      *static_cast<unsigned*>(sum) += *reinterpret_cast<const volatile unsigned char*>(a);
    }
  }
  return 1;
}

TEST(Prefault, ImagePagesAreMappedAhead) {
  prefault_image();
  unsigned sum = 0;
  const long before = minor_faults();
  ::dl_iterate_phdr(read_image, &sum);
  EXPECT_EQ(minor_faults(), before) << sum;
}

TEST(Prefault, HeapAllocationsTakeNoFault) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's allocator serves every block from its own mappings, not the brk heap "
                  "that prefault_heap maps ahead";
#endif
  constexpr std::size_t BYTES = 1 << 20;
  prefault_heap(BYTES);
  std::vector<void*> blocks;
  blocks.reserve(64);
  const long before = minor_faults();
  for (int i = 0; i < 48; ++i) {  // 384 KiB in blocks the allocator takes from the heap
    void* b = std::malloc(8192);
    ASSERT_NE(b, nullptr);
    for (std::size_t k = 0; k < 8192; k += 512) static_cast<volatile char*>(b)[k] = 1;
    blocks.push_back(b);
  }
  const long after = minor_faults();
  for (void* b : blocks) std::free(b);
  EXPECT_EQ(after, before);
}

[[gnu::noinline]] unsigned touch_stack(std::size_t bytes) {
  volatile unsigned char* local = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
  for (std::size_t k = 0; k < bytes; k += 4096) local[k] = static_cast<unsigned char>(k);
  return local[0];
}

// The stack below this frame: grown (touched once), then given back with
// MADV_DONTNEED so that it would fault again, then mapped ahead and touched.
[[gnu::noinline]] long stack_faults_after_prefault() {
  constexpr std::size_t BYTES = 64 * 1024;
  (void)touch_stack(2 * BYTES);
  volatile char here = 0;
  // One page of margin below this frame's page, which holds live locals.
  const auto below = (reinterpret_cast<std::uintptr_t>(&here) & ~std::uintptr_t{4095}) - 4096;
  if (::madvise(reinterpret_cast<void*>(below - BYTES), BYTES, MADV_DONTNEED) != 0) return -1;
  prefault_stack(2 * BYTES);
  const long before = minor_faults();
  (void)touch_stack(BYTES / 2);
  return minor_faults() - before;
}

TEST(Prefault, StackBelowTheCallerIsMappedAhead) {
  EXPECT_EQ(stack_faults_after_prefault(), 0);
}

}  // namespace
}  // namespace vesk
