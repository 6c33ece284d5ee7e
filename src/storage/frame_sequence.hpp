// Read access to a stored sequence of encoded frame records (one thread's records in a capture).
#pragma once

#include <cstdint>
#include <span>

#include "msgpack/buffer.hpp"

namespace tarn {

class FrameSequence {
 public:
  // Number of records held.
  virtual std::uint64_t frame_count() = 0;
  // Byte length of record `index`; throws the store's I/O error (bad index, bad boundary, failed
  // writer).
  virtual std::uint64_t frame_len(std::uint64_t index) = 0;
  // The bytes of record `index`, read into `scratch` where they are not resident; valid until the
  // sequence or the scratch buffer next changes. Throws the store's I/O error.
  virtual std::span<const std::uint8_t> frame(std::uint64_t index, ByteBuf& scratch) = 0;

 protected:
  ~FrameSequence() = default;
};

}  // namespace tarn
