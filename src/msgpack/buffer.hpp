// A growable byte buffer for hot encoding paths: appends without zero-filling, cut back by length.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace tarn {

// Copies `n` bytes with a few overlapping word moves when `n` is small (the names and keys of a
// record), without a call.
inline void copy_bytes(std::uint8_t* dst, const void* src, std::size_t n) noexcept {
  const auto* s = static_cast<const std::uint8_t*>(src);
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = s[i];
  } else if (n <= 128) {
    // 16 bytes at a time, the last move overlapping the one before.
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) std::memcpy(dst + i, s + i, 16);
    std::memcpy(dst + n - 16, s + n - 16, 16);
  } else {
    std::memcpy(dst, s, n);
  }
}

// Copies `n` bytes, `n` at least 16, for texts known to be long (a record's head): up to 256 bytes
// as blocks of a fixed size from the start and one from the end, overlapping them (no loop). The
// commonest length, 65 to 128 bytes (most records' heads), is told by one test.
inline void copy_long(std::uint8_t* dst, const void* src, std::size_t n) noexcept {
  const auto* s = static_cast<const std::uint8_t*>(src);
  const auto ends = [&]<std::size_t block>() {
    std::memcpy(dst, s, block);
    std::memcpy(dst + n - block, s + n - block, block);
  };
  if (n - 65 < 64) [[likely]] {
    ends.template operator()<64>();
  } else if (n <= 32) {
    ends.template operator()<16>();
  } else if (n <= 64) {
    ends.template operator()<32>();
  } else if (n <= 192) {
    std::memcpy(dst + 64, s + 64, 64);
    ends.template operator()<64>();
  } else if (n <= 256) {
    ends.template operator()<128>();
  } else {
    std::memcpy(dst, s, n);
  }
}

class ByteBuf {
 public:
  ByteBuf() noexcept = default;
  ByteBuf(ByteBuf&& o) noexcept { *this = std::move(o); }
  ByteBuf& operator=(ByteBuf&& o) noexcept {
    if (this != &o) {
      free_own();
      data_ = std::exchange(o.data_, nullptr);
      len_ = std::exchange(o.len_, 0);
      cap_ = std::exchange(o.cap_, 0);
      alloc_ = std::exchange(o.alloc_, 0);
      borrowed_ = std::exchange(o.borrowed_, false);
    }
    return *this;
  }
  ~ByteBuf() { free_own(); }

  // An empty buffer over `size` bytes at `storage` that it does not own: their owner keeps them
  // while the buffer uses them. It writes there until it needs more room than they have, then
  // moves to storage of its own with a copy; it never frees or resizes them.
  static ByteBuf over(std::uint8_t* storage, std::size_t size) noexcept {
    ByteBuf b;
    b.data_ = storage;
    b.alloc_ = size;
    b.borrowed_ = true;
    return b;
  }
  // It writes into storage it does not own.
  bool borrowed() const noexcept { return borrowed_; }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return cap_; }
  // The storage actually held; more than the capacity only for a buffer reused with a smaller one.
  std::size_t allocated() const noexcept { return alloc_; }
  bool empty() const noexcept { return len_ == 0; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), len_}; }

  void reserve(std::size_t n) {
    if (n > cap_) grow_to(n);
  }
  // Room for `n` more bytes.
  void reserve_more(std::size_t n) {
    if (cap_ - len_ < n) grow_to(len_ + n);
  }
  void push(std::uint8_t b) {
    if (len_ == cap_) grow_to(len_ + 1);
    data_[len_++] = b;
  }
  void append(const void* p, std::size_t n) {
    if (n == 0) return;
    reserve_more(n);
    std::memcpy(data_ + len_, p, n);
    len_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Appends `n` uninitialised bytes and returns where they start.
  std::uint8_t* extend(std::size_t n) {
    reserve_more(n);
    std::uint8_t* p = data_ + len_;
    len_ += n;
    return p;
  }
  // Room for `n` more bytes, written by the caller, who then keeps what it wrote with `advance`.
  std::uint8_t* room(std::size_t n) {
    reserve_more(n);
    return data_ + len_;
  }
  void advance(std::size_t n) noexcept { len_ += n; }
  void truncate(std::size_t n) noexcept {
    if (n < len_) len_ = n;
  }
  void clear() noexcept { len_ = 0; }
  // Empties the buffer and sets its capacity to at most `cap`, keeping its storage: it grows back
  // by the usual doubling (the same capacities as a new buffer) without reallocating or copying.
  void recycle_with_capacity(std::size_t cap) noexcept {
    len_ = 0;
    if (cap < cap_) cap_ = cap;
  }
  // Storage for at least `storage` bytes, the capacity unchanged, for an empty buffer: it then grows
  // up to that size by the usual doubling without reallocating or copying. Whether it took new
  // storage.
  bool ensure_storage(std::size_t storage) {
    if (len_ != 0 || alloc_ >= storage) return false;
    void* p = std::malloc(storage);
    if (p == nullptr) throw std::bad_alloc();
    free_own();
    data_ = static_cast<std::uint8_t*>(p);
    alloc_ = storage;
    borrowed_ = false;
    return true;
  }
  // Lets go of the storage past the bytes held (for a buffer kept a long time).
  void shrink_to_fit() noexcept {
    if (len_ == 0 || alloc_ == len_ || borrowed_) return;
    if (void* p = std::realloc(data_, len_)) {
      data_ = static_cast<std::uint8_t*>(p);
      cap_ = alloc_ = len_;
    }
  }

 private:
  // Kept out of line so the appends around it stay small enough to inline.
  [[gnu::noinline]] void grow_to(std::size_t need) {
    std::size_t cap = cap_ < 64 ? 64 : cap_;
    while (cap < need) cap = cap > (SIZE_MAX / 2) ? need : cap * 2;
    if (cap > alloc_) {
      if (borrowed_ && need <= alloc_) {
        cap = alloc_;  // the rest of the borrowed storage
      } else if (borrowed_) {
        void* p = std::malloc(cap);
        if (p == nullptr) throw std::bad_alloc();
        if (len_ != 0) std::memcpy(p, data_, len_);
        data_ = static_cast<std::uint8_t*>(p);
        alloc_ = cap;
        borrowed_ = false;
      } else {
        void* p = std::realloc(data_, cap);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        alloc_ = cap;
      }
    }
    cap_ = cap;
  }
  void free_own() noexcept {
    if (data_ != nullptr && !borrowed_) std::free(data_);
  }

  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  std::size_t alloc_ = 0;  // at least cap_
  bool borrowed_ = false;  // data_ is someone else's storage (`over`)
};

}  // namespace tarn
