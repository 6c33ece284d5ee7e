#include "storage/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace tarn {

std::size_t page_size() noexcept {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void map_pages_for_writing(void* start, std::size_t length) noexcept {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it and pages fault in
#endif
  const std::uintptr_t page = page_size();
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + length) & ~(page - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

HugePageMapping::HugePageMapping(std::size_t bytes) noexcept {
  bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);  // whole huge pages, each one asked for
  const std::size_t size = bytes + kHugePage;            // room to align the start
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return;
  // The room left before and after the aligned start goes back at once: a process under an
  // address-space limit keeps only what it uses.
  const auto at = reinterpret_cast<std::uintptr_t>(map);
  const std::uintptr_t start = (at + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (start > at) (void)::munmap(map, start - at);
  if (const std::size_t after = at + size - (start + bytes); after != 0) {
    (void)::munmap(reinterpret_cast<void*>(start + bytes), after);
  }
  mapping_ = std::unique_ptr<std::uint8_t, Unmap>(reinterpret_cast<std::uint8_t*>(start), Unmap{bytes});
  // Best effort: where the system gives no huge pages, small ones serve.
  (void)::madvise(mapping_.get(), bytes, MADV_HUGEPAGE);
}

void HugePageMapping::Unmap::operator()(std::uint8_t* data) const noexcept { ::munmap(data, size); }

}  // namespace tarn
