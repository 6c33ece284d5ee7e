// The version 3 trace container: byte layout and the routines that write it.
//
// All framing integers are little-endian; payloads are MessagePack. CRCs are zlib's crc32.
//
//   offset 0                     container header, 24 bytes
//     0..8   "TARNTRC3"
//     8..10  u16 format version = 3
//     10     u8 2,  11  u8 0,  12..16 u32 0
//     16..20 u32 header payload length
//     20..24 u32 CRC-32 of the header payload
//   24                           header payload: {"trace_id": str, "timestamp": f64}
//   24 + header payload length   records, each:
//     0..4   "TR3\0"
//     4      u8 kind (1 chunk, 2 thread, 3 metadata, 4 index, 5 value), 5..8 zero
//     8..12  u32 field A   (chunk/thread: thread token; else 0)
//     12..20 u64 field B   (chunk: chunk sequence; thread: ordinal; value: value id; else 0)
//     20..24 u32 field C   (chunk: frame count; index: row count; else 1)
//     24..28 u32 payload length
//     28..32 u32 payload length (again)
//     32..36 u32 CRC-32 of the payload (0 for frame chunks)
//     36..40 u32 CRC-32 of header bytes 0..36
//     40..   payload; a chunk's is the LEB128 length of each frame, then the frame bytes
//   end - 32                     footer, 32 bytes
//     0..8   "TARNEND3"
//     8..16  u64 offset of the index record
//     16..24 u64 container length, footer included
//     24..28 u32 CRC-32 of footer bytes 0..24
//     28..32 u32 0
//
// Index payload: {"records": [[kind, offset, payload length, A, B, C] for every earlier record],
//                 "threads": {token: [[chunk sequence, start, length] ...]}}.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "msgpack/buffer.hpp"
#include "storage/chunk.hpp"
#include "storage/io_error.hpp"
#include "storage/thread_key.hpp"

namespace tarn {

inline std::string_view view_of(const std::vector<std::uint8_t>& v) noexcept {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

class FrameStore;

enum RecordKind : std::uint8_t {
  kRecordChunk = 1,
  kRecordThread = 2,
  kRecordMetadata = 3,
  kRecordIndex = 4,
  kRecordValue = 5,
};

inline constexpr std::size_t kContainerHeaderLen = 24;
inline constexpr std::size_t kRecordHeaderLen = 40;
inline constexpr std::size_t kFooterLen = 32;

struct IndexEntry {
  std::uint64_t offset = 0;
  std::uint64_t field_b = 0;
  std::uint32_t payload_len = 0;
  std::uint32_t field_a = 0;
  std::uint32_t field_c = 0;
  std::uint8_t kind = 0;
};

struct LayoutSpan {
  std::uint64_t seq = 0;
  std::uint32_t start = 0;
  std::uint32_t len = 0;
};

struct ThreadLayout {
  std::vector<LayoutSpan> spans;
  std::uint32_t token = 0;
};

using ThreadRecords = std::vector<std::pair<std::uint32_t, ByteBuf>>;

std::uint32_t crc32_of(const void* data, std::size_t len) noexcept;

std::array<std::uint8_t, kRecordHeaderLen> record_header(std::uint8_t kind, std::uint32_t field_a,
                                                          std::uint64_t field_b, std::uint32_t field_c,
                                                          std::uint32_t payload_len, std::uint32_t payload_crc);

// The 24-byte container header for a header payload (its length checked by the caller).
std::array<std::uint8_t, kContainerHeaderLen> container_header(std::string_view header_payload);

// A sink is anything with `void write(const void*, std::size_t)` (errors thrown).
struct BufferSink {
  ByteBuf& buf;
  void write(const void* p, std::size_t n) { buf.append(p, n); }
};

template <class Sink>
IndexEntry write_record(Sink& sink, std::uint64_t offset, std::uint8_t kind, std::uint32_t field_a,
                        std::uint64_t field_b, std::uint32_t field_c, std::string_view payload,
                        std::uint64_t* written = nullptr) {
  if (payload.size() > UINT32_MAX) throw_width();
  const auto len = static_cast<std::uint32_t>(payload.size());
  const auto header = record_header(kind, field_a, field_b, field_c, len, crc32_of(payload.data(), payload.size()));
  sink.write(header.data(), header.size());
  sink.write(payload.data(), payload.size());
  if (written) *written = std::uint64_t{len} + kRecordHeaderLen;
  return IndexEntry{offset, field_b, len, field_a, field_c, kind};
}

// Width checks of a chunk that can be made before it is sent: frame count and payload length.
void check_chunk_widths(const SealedChunk& chunk);

// How many bytes a frame of `length` bytes takes in a chunk's length prefix (its LEB128 form).
inline std::uint64_t length_prefix_bytes(std::uint64_t length) noexcept {
  std::uint64_t bytes = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++bytes;
  }
  return bytes;
}

// The frame length prefix of a chunk (LEB128 per frame); checks the chunk's widths.
void chunk_length_prefix(const EndOffsets& ends, std::uint64_t frame_bytes, ByteBuf& prefix,
                         std::uint32_t* payload_len);

// Writes a chunk record, its frame length prefix built in `prefix` (scratch a writer keeps from
// chunk to chunk; it holds the prefix afterwards); returns the row and sets the offset of the
// first frame byte.
template <class Sink>
IndexEntry write_chunk_with_prefix(Sink& sink, std::uint64_t offset, const SealedChunk& chunk, ByteBuf& prefix,
                                   std::uint64_t* frame_data_offset) {
  std::uint32_t payload_len = 0;
  chunk_length_prefix(*chunk.ends, chunk.bytes->size(), prefix, &payload_len);
  // Checked before anything is written, so no record lands that cannot be indexed.
  std::uint64_t data_offset;
  if (__builtin_add_overflow(offset, kRecordHeaderLen + prefix.size(), &data_offset)) throw_width();
  const auto header = record_header(kRecordChunk, chunk.token, chunk.seq, static_cast<std::uint32_t>(chunk.frame_count()),
                                    payload_len, 0);
  sink.write(header.data(), header.size());
  sink.write(prefix.data(), prefix.size());
  sink.write(chunk.bytes->data(), chunk.bytes->size());
  *frame_data_offset = data_offset;
  return IndexEntry{offset, chunk.seq, payload_len, chunk.token, static_cast<std::uint32_t>(chunk.frame_count()),
                    kRecordChunk};
}

ByteBuf encode_index(const std::vector<IndexEntry>& rows, const std::vector<ThreadLayout>& layouts);
ByteBuf encode_header_payload(std::string_view trace_id, double timestamp);
std::array<std::uint8_t, kFooterLen> footer(std::uint64_t index_offset, std::uint64_t container_length);

// Writes the closing records at `offset`: the thread records, the metadata, the index of `rows`
// (theirs added) and the footer.
template <class Sink>
void write_closing_records(Sink& sink, std::uint64_t offset, const ThreadRecords& thread_records,
                           std::string_view metadata, std::vector<IndexEntry>& rows,
                           const std::vector<ThreadLayout>& layouts) {
  std::uint64_t len = 0;
  std::uint64_t ordinal = 0;
  for (const auto& [token, record] : thread_records) {
    rows.push_back(write_record(sink, offset, kRecordThread, token, ordinal++, 1, record.view(), &len));
    offset += len;
  }
  rows.push_back(write_record(sink, offset, kRecordMetadata, 0, 0, 1, metadata, &len));
  offset += len;
  if (rows.size() > UINT32_MAX) throw_width();
  const ByteBuf index = encode_index(rows, layouts);
  const std::uint64_t index_offset = offset;
  write_record(sink, offset, kRecordIndex, 0, 0, static_cast<std::uint32_t>(rows.size()), index.view(), &len);
  const auto end = footer(index_offset, offset + len + kFooterLen);
  sink.write(end.data(), end.size());
}

// A thread's store that a save reads.
struct SourceStore {
  ThreadKey thread_key;
  // Borrowed; only read, without the interpreter lock: a store no other thread touches meanwhile
  // (a flushed run shared or drained out of a thread's store).
  FrameStore* store;
};

ByteBuf build_container_bytes(std::string_view trace_id, double timestamp, const std::vector<SourceStore>& stores,
                              const ThreadTokens& tokens,
                              const ThreadRecords& thread_records, std::string_view metadata,
                              const std::vector<std::pair<std::uint32_t, ValueBytes>>& values);

// Makes a written file or a directory durable before and after it is published.
void sync_for_publication(int fd);

}  // namespace tarn
