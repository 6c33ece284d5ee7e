// Pages of memory: the system's page size, pages mapped for writing at once, and address space of
// its own on huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarn {

// The system's page size, read once.
std::size_t page_size() noexcept;

// Maps the pages of [start, start + length) (whole pages inside it) for writing in one call, where
// the system offers it, instead of one page fault a page as they are first written. Memory about to
// be filled: each fault traps into the kernel, and where the page tables are shadowed by a
// hypervisor a trap costs some 15 us, against about 1 us a page mapped this way. Best effort.
void map_pages_for_writing(void* start, std::size_t length) noexcept;

// A transparent huge page: where the system gives them, a region aligned to one and asking for
// them is resident in pages of this size.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Address space of its own, aligned to a huge page and asking for huge pages (small pages serve
// where the system gives none), given back to the system whole when let go. Nothing is resident
// until written or mapped.
class HugePageMapping {
 public:
  HugePageMapping() noexcept = default;
  // `bytes` of address space (rounded up to whole huge pages) and no more; none (`data()` null)
  // where the system refuses it.
  explicit HugePageMapping(std::size_t bytes) noexcept;

  std::uint8_t* data() const noexcept { return mapping_.get(); }

 private:
  struct Unmap {
    std::size_t size;
    void operator()(std::uint8_t* data) const noexcept;
  };
  std::unique_ptr<std::uint8_t, Unmap> mapping_;
};

}  // namespace tarn
