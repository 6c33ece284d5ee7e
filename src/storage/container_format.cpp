#include "storage/container_format.hpp"

#include <unistd.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>

#include "msgpack/write.hpp"
#include "storage/frame_store.hpp"
#include "storage/test_hooks.hpp"
#include "storage/saturating.hpp"

namespace tarn {
namespace {

void put_le16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }
void put_le32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
void put_le64(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }

}  // namespace

std::uint32_t crc32_of(const void* data, std::size_t len) noexcept {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    const uInt step = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
    crc = crc32(crc, p, step);
    p += step;
    len -= step;
  }
  return static_cast<std::uint32_t>(crc);
}

std::array<std::uint8_t, kRecordHeaderLen> record_header(std::uint8_t kind, std::uint32_t field_a,
                                                          std::uint64_t field_b, std::uint32_t field_c,
                                                          std::uint32_t payload_len, std::uint32_t payload_crc) {
  std::array<std::uint8_t, kRecordHeaderLen> h{};
  std::memcpy(h.data(), "TR3\0", 4);
  h[4] = kind;
  put_le32(h.data() + 8, field_a);
  put_le64(h.data() + 12, field_b);
  put_le32(h.data() + 20, field_c);
  put_le32(h.data() + 24, payload_len);
  put_le32(h.data() + 28, payload_len);
  put_le32(h.data() + 32, payload_crc);
  put_le32(h.data() + 36, crc32_of(h.data(), 36));
  return h;
}

std::array<std::uint8_t, kContainerHeaderLen> container_header(std::string_view payload) {
  if (payload.size() > UINT32_MAX) throw_width();
  std::array<std::uint8_t, kContainerHeaderLen> h{};
  std::memcpy(h.data(), "TARNTRC3", 8);
  put_le16(h.data() + 8, 3);
  h[10] = 2;
  h[11] = 0;
  put_le32(h.data() + 16, static_cast<std::uint32_t>(payload.size()));
  put_le32(h.data() + 20, crc32_of(payload.data(), payload.size()));
  return h;
}

void check_chunk_widths(const SealedChunk& chunk) {
  if (chunk.frame_count() > UINT32_MAX) throw_width();
  // The prefix takes at least one byte per frame.
  std::uint64_t least;
  if (__builtin_add_overflow(chunk.bytes->size(), chunk.frame_count(), &least) || least > UINT32_MAX) throw_width();
  // The ends grow with each record the arena ends (the writer's prefix checks their order); the
  // last one bounds them all.
  if (chunk.ends && !chunk.ends->empty() && chunk.ends->back() > chunk.bytes->size()) throw_width();
}

namespace {

// Puts `length` (from an end offset and the one before, 64-bit so that an end below the one before
// wraps to a huge length, which the rare branch refuses) in its shortest LEB128 form at `p`.
std::uint8_t* put_record_length(std::uint8_t* p, std::uint64_t length) {
  if (length < 0x4000) [[likely]] {  // most records take one or two bytes
    if (length < 0x80) {
      *p++ = static_cast<std::uint8_t>(length);
    } else {
      p[0] = static_cast<std::uint8_t>(length | 0x80);
      p[1] = static_cast<std::uint8_t>(length >> 7);
      p += 2;
    }
    return p;
  }
  if (length > UINT32_MAX) throw_width();
  while (length >= 0x80) {
    *p++ = static_cast<std::uint8_t>(length | 0x80);
    length >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(length);
  return p;
}

#if defined(__SSE2__)
// The lengths of the four records ending at `ends[0..3]` (the one before ending at `ends[-1]`) when
// each takes two bytes, as their four LEB128 forms at `p`; false, with nothing written, otherwise.
// Records of 128 bytes to 16 KiB are the common case, and a block of four takes a few vector
// steps where the one-by-one way takes a dozen instructions a record.
bool put_four_two_byte_lengths(std::uint8_t* p, const std::uint32_t* ends) noexcept {
  const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ends));
  const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ends - 1));
  const __m128i length = _mm_sub_epi32(cur, before);
  // In range as a signed 32-bit number, and no end below the one before: that would wrap to a
  // length above the end itself (an end of 2 GiB or more fails the signed test too, and takes the
  // one-by-one way, which tells the two apart).
  const __m128i bad = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi32(length, _mm_set1_epi32(0x80)), _mm_cmpgt_epi32(length, _mm_set1_epi32(0x3fff))),
      _mm_cmplt_epi32(cur, length));
  if (_mm_movemask_epi8(bad) != 0) return false;
  // The low seven bits with the continuation bit, then the next seven bits: at most 0x7fff, so the
  // signed narrowing keeps each whole.
  const __m128i low = _mm_or_si128(_mm_and_si128(length, _mm_set1_epi32(0x7f)), _mm_set1_epi32(0x80));
  const __m128i high = _mm_and_si128(_mm_slli_epi32(length, 1), _mm_set1_epi32(0x7f00));
  const __m128i forms = _mm_or_si128(low, high);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(forms, forms));
  return true;
}
#endif

}  // namespace

void chunk_length_prefix(const EndOffsets& ends, std::uint64_t frame_bytes, ByteBuf& prefix,
                         std::uint32_t* payload_len) {
  if (ends.size() > UINT32_MAX) throw_width();
  prefix.clear();
  // A length below an end offset (32 bits) takes at most five LEB128 bytes: room for all of them
  // is made once, and each record's length is written unchecked.
  constexpr std::size_t kMaxLengthBytes = 5;
  std::uint8_t* const begin = prefix.room(ends.size() * kMaxLengthBytes);
  std::uint8_t* p = begin;
  const std::uint32_t* const e = ends.data();
  const std::size_t n = ends.size();
  std::size_t i = 0;
  if (n != 0) p = put_record_length(p, e[i++]);
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    if (put_four_two_byte_lengths(p, e + i)) {
      p += 8;
      continue;
    }
    for (std::size_t k = i; k < i + 4; ++k) p = put_record_length(p, std::uint64_t{e[k]} - e[k - 1]);
  }
#endif
  for (; i < n; ++i) p = put_record_length(p, std::uint64_t{e[i]} - e[i - 1]);
  prefix.advance(static_cast<std::size_t>(p - begin));
  std::uint64_t total;
  if (__builtin_add_overflow(prefix.size(), frame_bytes, &total) || total > UINT32_MAX) throw_width();
  *payload_len = static_cast<std::uint32_t>(total);
}

ByteBuf encode_index(const std::vector<IndexEntry>& rows, const std::vector<ThreadLayout>& layouts) {
  ByteBuf b;
  b.reserve(32 + rows.size() * 24 + layouts.size() * 16);
  b.push(0x82);
  mp::write_str(b, "records");
  mp::write_array_header(b, static_cast<std::uint32_t>(rows.size()));
  for (const IndexEntry& r : rows) {
    b.push(0x96);
    mp::write_uint(b, r.kind);
    mp::write_uint(b, r.offset);
    mp::write_uint(b, r.payload_len);
    mp::write_uint(b, r.field_a);
    mp::write_uint(b, r.field_b);
    mp::write_uint(b, r.field_c);
  }
  mp::write_str(b, "threads");
  mp::write_map_header(b, static_cast<std::uint32_t>(layouts.size()));
  for (const ThreadLayout& layout : layouts) {
    mp::write_uint(b, layout.token);
    mp::write_array_header(b, static_cast<std::uint32_t>(layout.spans.size()));
    for (const LayoutSpan& s : layout.spans) {
      b.push(0x93);
      mp::write_uint(b, s.seq);
      mp::write_uint(b, s.start);
      mp::write_uint(b, s.len);
    }
  }
  return b;
}

ByteBuf encode_header_payload(std::string_view trace_id, double timestamp) {
  ByteBuf b;
  b.reserve(64);
  b.push(0x82);
  mp::write_str(b, "trace_id");
  mp::write_str(b, trace_id);
  mp::write_str(b, "timestamp");
  mp::write_f64(b, timestamp);
  return b;
}

std::array<std::uint8_t, kFooterLen> footer(std::uint64_t index_offset, std::uint64_t container_length) {
  std::array<std::uint8_t, kFooterLen> f{};
  std::memcpy(f.data(), "TARNEND3", 8);
  put_le64(f.data() + 8, index_offset);
  put_le64(f.data() + 16, container_length);
  put_le32(f.data() + 24, crc32_of(f.data(), 24));
  return f;
}

ByteBuf build_container_bytes(std::string_view trace_id, double timestamp, const std::vector<SourceStore>& stores,
                              const ThreadTokens& tokens,
                              const ThreadRecords& thread_records, std::string_view metadata,
                              const std::vector<std::pair<std::uint32_t, ValueBytes>>& values) {
  const ByteBuf header_payload = encode_header_payload(trace_id, timestamp);
  std::uint64_t frame_total = 0;
  for (const SourceStore& e : stores) {
    const std::uint64_t n = e.store->frame_count();
    for (std::uint64_t i = 0; i < n; ++i) {
      if (__builtin_add_overflow(frame_total, e.store->frame_len(i), &frame_total)) throw_width();
    }
  }
  ByteBuf out;
  out.reserve(sat_add(sat_add(sat_add(frame_total, header_payload.size()), metadata.size()), 4096));
  const auto header = container_header(header_payload.view());
  out.append(header.data(), header.size());
  out.append(header_payload.view());
  BufferSink sink{out};
  std::vector<IndexEntry> rows;
  std::vector<ThreadLayout> layouts;
  layouts.reserve(stores.size());
  for (const auto& [id, bytes] : values) {
    rows.push_back(write_record(sink, out.size(), kRecordValue, 0, id, 1, view_of(*bytes)));
  }
  ByteBuf scratch;
  ByteBuf prefix;
  std::vector<std::uint64_t> run_ends;
  for (const SourceStore& e : stores) {
    auto token_it = tokens.find(e.thread_key);
    if (token_it == tokens.end()) {
      throw IoError(IoKind::InvalidInput, "missing v3 thread token for " + e.thread_key.text);
    }
    ThreadLayout layout;
    layout.token = token_it->second;
    // Frames are re-cut into chunks of their own: the store's chunks may be split by drains.
    FrameArena arena(layout.token);
    auto emit = [&](const SealedChunk& chunk) {
      std::uint64_t data_offset = 0;
      rows.push_back(write_chunk_with_prefix(sink, out.size(), chunk, prefix, &data_offset));
      layout.spans.push_back(LayoutSpan{chunk.seq, 0, static_cast<std::uint32_t>(chunk.frame_count())});
    };
    const std::uint64_t n = e.store->frame_count();
    // A run of a chunk at a time: one file read each, not one per record.
    for (std::uint64_t i = 0; i < n; i += run_ends.size()) {
      const std::string_view run = e.store->frames_run(i, n - i, scratch, run_ends);
      std::uint64_t begin = 0;
      for (const std::uint64_t end : run_ends) {
        arena.bytes().append(run.substr(begin, end - begin));
        begin = end;
        arena.end_record();
        if (arena.bytes().size() >= arena.threshold()) {
          if (auto chunk = arena.seal()) emit(*chunk);
        }
      }
    }
    if (auto chunk = arena.seal()) emit(*chunk);
    layouts.push_back(std::move(layout));
  }
  write_closing_records(sink, out.size(), thread_records, metadata, rows, layouts);
  return out;
}

void sync_for_publication(int fd) {
  // Linux has no weaker barrier than fsync: it flushes the file and the device cache.
  if (const int injected = writer_test_hooks().fail_sync_errno.exchange(0)) throw_os_error(injected);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_os_error(errno);
  }
}

}  // namespace tarn
