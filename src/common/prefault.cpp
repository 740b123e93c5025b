// Mapping pages ahead of their first use; see prefault.hpp.
#include "common/prefault.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace vesk {
namespace {

constexpr std::uintptr_t PAGE = 4096;

std::uintptr_t page_down(std::uintptr_t a) {
  return a & ~(PAGE - 1);
}
std::uintptr_t page_up(std::uintptr_t a) {
  return (a + PAGE - 1) & ~(PAGE - 1);
}

void populate(std::uintptr_t begin, std::uintptr_t end, int advice) {
  if (begin < end) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// dl_iterate_phdr lists the executable first; only it is populated.
int populate_first_object(struct dl_phdr_info* info, std::size_t, void*) {
  std::uintptr_t relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type == PT_GNU_RELRO) relro_end = page_down(info->dlpi_addr + p.p_vaddr + p.p_memsz);
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD) continue;
    std::uintptr_t begin = page_down(info->dlpi_addr + p.p_vaddr);
    const std::uintptr_t end = page_up(info->dlpi_addr + p.p_vaddr + p.p_memsz);
    if ((p.p_flags & PF_W) != 0) {
      // The relocation-read-only range is read-only by now: writing there
      // would fail the whole call.
      if (begin < relro_end) begin = relro_end;
      populate(begin, end, MADV_POPULATE_WRITE);
    } else {
      populate(begin, end, MADV_POPULATE_READ);
    }
  }
  return 1;
}

}  // namespace

void prefault_image() noexcept {
  (void)::dl_iterate_phdr(populate_first_object, nullptr);
}

void prefault_heap(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  // The heap grows by `bytes` past what is in use from now on, and it is
  // grown now: blocks below the allocator's mmap threshold are taken until
  // the heap reaches `bytes` past the first one, then given back, which
  // leaves them as the free top (the top pad keeps it from being trimmed).
  (void)::mallopt(M_TOP_PAD, static_cast<int>(bytes));
  constexpr std::size_t BLOCK = 64 * 1024;
  constexpr std::size_t MAX_BLOCKS = 64;
  void* blocks[MAX_BLOCKS];
  std::size_t taken = 0;
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  while (taken < MAX_BLOCKS) {
    void* b = std::malloc(BLOCK);
    if (b == nullptr) break;
    blocks[taken++] = b;
    const auto at = reinterpret_cast<std::uintptr_t>(b);
    if (begin == 0 || at < begin) begin = at;
    end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    // Not from the brk heap (an mmap'd arena, or mmap'd blocks): give up.
    if (at >= end) {
      begin = 0;
      break;
    }
    if (end - begin >= bytes) break;
  }
  while (taken > 0) std::free(blocks[--taken]);
  if (begin == 0) return;
  // Giving the blocks back may have trimmed the heap's far end.
  end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  populate(page_down(begin), page_down(end), MADV_POPULATE_WRITE);
}

void prefault_stack(std::size_t bytes) noexcept {
  volatile char here = 0;
  const auto top = page_down(reinterpret_cast<std::uintptr_t>(&here));
  // A range reaching below the stack mapping is refused whole (the mapping
  // grows on faults only): then nothing is mapped ahead.
  populate(top - page_up(bytes), top, MADV_POPULATE_WRITE);
}

}  // namespace vesk
