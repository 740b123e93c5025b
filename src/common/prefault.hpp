// Mapping pages ahead of their first use. On the virtual machines the
// platform runs on, a page fault costs tens of microseconds (the trap and
// the TLB flush go through the hypervisor), while madvise with
// MADV_POPULATE_READ or MADV_POPULATE_WRITE maps the same pages in one call
// for about a microsecond each. A short-lived process that touches a few
// hundred pages therefore starts much faster when it populates them first.
// Everything here is best effort: a kernel without these advice values
// (before 5.14) refuses them and the pages fault in as before.
#pragma once

#include <cstddef>

namespace vesk {

// Maps in the executable's own loadable segments: the read-only ones (code,
// constants) for reading, the writable part after the relocation-read-only
// range (data, bss) for writing. Calls nothing that needs a static
// constructor, so it may run from the executable's .preinit_array.
void prefault_image() noexcept;

// Makes the allocator's heap top at least `bytes` long and maps it in for
// writing, so that allocations up to about that much take no page fault.
// The allocator then also grows the heap in steps of `bytes` later on.
void prefault_heap(std::size_t bytes) noexcept;

// Maps in `bytes` of the calling thread's stack below the current frame when
// the stack mapping reaches that far (a fresh process's main stack covers
// 128 KiB below its arguments); otherwise it does nothing.
void prefault_stack(std::size_t bytes) noexcept;

}  // namespace vesk
