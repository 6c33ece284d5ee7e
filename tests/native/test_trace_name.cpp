/*
 * Tests how a trace gets a name from its stored records. A test start gives Class.name, or just
 * the name. Otherwise the first request and the last response give status, method and path.
 * resolve_trace_name_in scans a record store, while TraceNameIndex collects observations from
 * observe_record as records arrive and must produce the same names; either way, only records at
 * relevant frame indices count. Further tests cover lossy text from ext-10 values, the MessagePack
 * reader's limits, and agreement between the UTF-8 validator and the lossy copy.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "msgpack/read.hpp"
#include "msgpack/write.hpp"
#include "storage/io_error.hpp"
#include "storage/trace_name.hpp"
#include "fake_records.hpp"

namespace {

using tarn::ByteBuf;

using FakeStore = tarn::testing::FakeRecords;

// Writes a MessagePack string header: fixstr (0xa0 | length) below 32 bytes, otherwise str8 (0xd9)
// with a one-byte length, so strings must stay under 256 bytes.
void str(ByteBuf& b, std::string_view s) {
  if (s.size() < 32) {
    b.push(static_cast<std::uint8_t>(0xa0 | s.size()));
  } else {
    b.push(0xd9);
    b.push(static_cast<std::uint8_t>(s.size()));
  }
  b.append(s);
}

struct Field {
  std::string key;
  // Text, Int and Nil map to a MessagePack string, integer and nil; Ext10 writes text as an ext8
  // value of type 10.
  enum { Text, Int, Ext10, Nil } kind;
  std::string text;
  std::int64_t number = 0;
};

std::string record(const std::string& type, const std::vector<Field>& fields) {
  ByteBuf b;
  // The count includes the leading type entry and must stay below 16 to fit the fixmap form.
  b.push(static_cast<std::uint8_t>(0x80 | (fields.size() + 1)));
  str(b, "type");
  str(b, type);
  for (const Field& f : fields) {
    str(b, f.key);
    switch (f.kind) {
      case Field::Text: str(b, f.text); break;
      case Field::Int: tarn::mp::write_int(b, f.number); break;
      case Field::Nil: tarn::mp::write_nil(b); break;
      case Field::Ext10:
        // The ext8 layout is 0xc7, one length byte, the type byte 10, then the payload.
        b.push(0xc7);
        b.push(static_cast<std::uint8_t>(f.text.size()));
        b.push(10);
        b.append(f.text);
        break;
    }
  }
  return std::string(b.view());
}

std::string frame() { return record("frame", {{"co_name", Field::Text, "f"}}); }
std::string start_test(std::optional<std::string> cls, std::optional<std::string> name) {
  std::vector<Field> f;
  if (cls) f.push_back({"test_class", Field::Text, *cls});
  if (name) f.push_back({"test_name", Field::Text, *name});
  return record("start_test", f);
}
std::string request(std::string method, std::string path) {
  return record("django_request", {{"method", Field::Text, method}, {"path_info", Field::Text, path}});
}
std::string response(std::int64_t status) { return record("django_response", {{"status_code", Field::Int, "", status}}); }

// An empty slot and false as the last argument make the name come from the store alone, and the
// slot is not written.
std::optional<std::string> name_of(FakeStore& store) {
  std::optional<std::string> slot;
  return tarn::resolve_trace_name_in(slot, &store, false);
}

TEST(TraceName, RelevantFrameIndices) {
  using V = std::vector<std::uint64_t>;
  // The first three and last three indices are relevant; with 5 or fewer frames every index is,
  // and 10 frames give 0, 1, 2, 7, 8, 9.
  EXPECT_EQ(tarn::relevant_frame_indices(0), V{});
  EXPECT_EQ(tarn::relevant_frame_indices(1), (V{0}));
  EXPECT_EQ(tarn::relevant_frame_indices(4), (V{0, 1, 2, 3}));
  EXPECT_EQ(tarn::relevant_frame_indices(5), (V{0, 1, 2, 3, 4}));
  EXPECT_EQ(tarn::relevant_frame_indices(7), (V{0, 1, 2, 4, 5, 6}));
  EXPECT_EQ(tarn::relevant_frame_indices(10), (V{0, 1, 2, 7, 8, 9}));
}

TEST(TraceName, NamesFromStoredRecords) {
  struct Case {
    const char* what;
    std::vector<std::string> records;
    std::optional<std::string> expected;
  };
  // Each case gives a store's records in order and the expected name. A test start at a relevant
  // index beats any request, and a request name needs an integer status_code from the last
  // response.
  const std::vector<Case> cases = {
      {"test with class", {start_test("TestCart", "test_add"), frame()}, "TestCart.test_add"},
      {"test without class", {frame(), start_test(std::nullopt, "test_add")}, "test_add"},
      {"test without name: the request decides",
       {start_test("TestCart", std::nullopt), request("GET", "/a/"), response(200)},
       "200 GET /a/"},
      {"test start in the fourth of ten frames is not relevant",
       {frame(), frame(), frame(), start_test("T", "t"), frame(), frame(), frame(), frame(), frame(), frame()},
       std::nullopt},
      {"first request, last response",
       {request("GET", "/first/"), request("POST", "/second/"), response(302), frame(), response(404)},
       "404 GET /first/"},
      {"status as text gives no name",
       {request("GET", "/a/"), record("django_response", {{"status_code", Field::Text, "200"}})},
       std::nullopt},
      {"request without response", {request("GET", "/a/"), frame()}, std::nullopt},
      {"empty store", {}, std::nullopt},
      {"records that are not maps are passed over", {"\x92\x01\x02", "\xc1", request("GET", "/"), response(200)},
       "200 GET /"},
      {"surrogates in an ext-10 path",
       {record("django_request", {{"method", Field::Text, "GET"}, {"path_info", Field::Ext10, "/x\xed\xb2\x80y"}}),
        response(200)},
       "200 GET /x\\udc80y"},
      {"test start beats a request", {request("GET", "/"), response(200), start_test("A", "b")}, "A.b"},
  };
  for (const Case& c : cases) {
    FakeStore store;
    store.records = c.records;
    EXPECT_EQ(name_of(store), c.expected) << c.what;
  }
}

TEST(TraceName, ReadFailures) {
  FakeStore store;
  store.records = {frame(), request("GET", "/a/"), response(200)};
  store.broken = {0};
  // A broken first record ends the request pass, so no name appears even though a request and a
  // response follow.
  EXPECT_EQ(name_of(store), std::nullopt) << "a failed read ends the request pass";
  store.records = {start_test("T", "t"), request("GET", "/a/"), response(200)};
  store.broken = {2};
  // A test start at index 0 decides the name before the broken record at index 2 is reached.
  EXPECT_EQ(name_of(store), "T.t") << "the first test start decides before the broken frame";
}

TEST(TraceName, NameSlot) {
  FakeStore store;
  store.records = {start_test("TestCart", "test_add")};
  std::optional<std::string> slot = "checkout";
  // With true, a slot that already holds a name wins and is returned unchanged. False resolves
  // from the store but leaves the slot empty, while true writes the resolved name into it.
  EXPECT_EQ(tarn::resolve_trace_name_in(slot, &store, true), "checkout");
  slot.reset();
  EXPECT_EQ(tarn::resolve_trace_name_in(slot, &store, false), "TestCart.test_add");
  EXPECT_FALSE(slot);
  EXPECT_EQ(tarn::resolve_trace_name_in(slot, &store, true), "TestCart.test_add");
  EXPECT_EQ(slot, "TestCart.test_add");

  FakeStore empty;
  std::optional<std::string> none;
  // With nothing to name, the slot stays empty even when storing is asked for.
  EXPECT_EQ(tarn::resolve_trace_name_in(none, &empty, true), std::nullopt);
  EXPECT_FALSE(none);

  std::map<std::string, std::unique_ptr<FakeStore>> stores;
  stores["thread-1"] = std::make_unique<FakeStore>();
  stores["thread-1"]->records = {request("GET", "/o/"), response(201)};
  std::optional<std::string> by_key;
  EXPECT_EQ(tarn::resolve_trace_name_in(by_key, stores["thread-1"].get(), false), "201 GET /o/");
  EXPECT_FALSE(by_key);
  // A null store gives no name.
  EXPECT_EQ(tarn::resolve_trace_name_in(by_key, nullptr, false), std::nullopt);
}

TEST(TraceName, LossyText) {
  // Builds an ext value of type 10 and reads it through name_text.
  auto ext10 = [](std::string bytes) {
    tarn::mp::Value v;
    v.kind = tarn::mp::Value::Kind::Ext;
    v.ext_type = 10;
    v.bytes = std::move(bytes);
    return tarn::name_text(v);
  };
  EXPECT_EQ(ext10("a\xed\xa0\x80z"), "a\\ud800z");
  EXPECT_EQ(ext10("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(ext10("a\xe2\x82"), "a\xef\xbf\xbd") << "cut short at the end: one replacement";
  EXPECT_EQ(ext10("\xe2\x82z"), "\xef\xbf\xbdz") << "a broken prefix is one replacement";
  EXPECT_EQ(ext10("\xed\xb2"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ext10("\xed\xa0" "A"), "\xef\xbf\xbd\xef\xbf\xbd" "A") << "no surrogate: the A is kept";
  tarn::mp::Value other;
  other.kind = tarn::mp::Value::Kind::Ext;
  other.ext_type = 0;
  // Only ext type 10 is read as lossy text; a Str with invalid UTF-8 gives no text at all rather
  // than a lossy copy.
  EXPECT_EQ(tarn::name_text(other), std::nullopt);
  tarn::mp::Value bad;
  bad.kind = tarn::mp::Value::Kind::Str;
  bad.bytes = "\xff";
  EXPECT_EQ(tarn::name_text(bad), std::nullopt) << "a string with invalid UTF-8 is no text";
}

// Makes a Response observation whose status text is text_bytes long, so a test can set the index's
// text-byte total.
tarn::TraceNameObservation obs(std::uint64_t key, std::size_t text_bytes = 1) {
  tarn::TraceNameObservation o;
  o.key = key;
  o.kind = tarn::TraceNameObservation::Kind::Response;
  o.status = std::string(text_bytes, '2');
  return o;
}

TEST(TraceName, IndexMergeLimits) {
  auto index_of = [](std::size_t n, std::uint64_t base, std::size_t text = 1) {
    tarn::TraceNameIndex index;
    for (std::size_t i = 0; i < n; ++i) index.add(obs(base + i, text));
    return index;
  };
  {
    // These merges show limits of 64 observations and 65,536 text bytes: 40 + 24 stays enabled, 40
    // + 30 disables, and 65,536 + 1 bytes disables.
    auto a = index_of(40, 0), b = index_of(30, 100);
    a.merge(std::move(b));
    EXPECT_TRUE(a.disabled()) << "70 observations";
  }
  {
    auto a = index_of(40, 0), b = index_of(24, 100);
    a.merge(std::move(b));
    EXPECT_FALSE(a.disabled());
    EXPECT_EQ(a.observations().size(), 64u);
  }
  {
    auto a = index_of(1, 0, 65536), b = index_of(1, 5, 1);
    EXPECT_FALSE(a.disabled());
    a.merge(std::move(b));
    EXPECT_TRUE(a.disabled()) << "65,537 text bytes";
  }
  {
    auto a = index_of(2, 0), b = index_of(1, 3);
    // Merging a disabled index disables the result and zeroes its text bytes.
    b.disable();
    a.merge(std::move(b));
    EXPECT_TRUE(a.disabled());
    EXPECT_EQ(a.text_bytes(), 0u);
  }
  {
    // Merged observations come out in key order; equal keys keep their order.
    tarn::TraceNameIndex a, b;
    a.add(obs(5, 1));
    a.add(obs(9, 2));
    b.add(obs(1, 3));
    b.add(obs(5, 4));
    a.merge(std::move(b));
    std::vector<std::pair<std::uint64_t, std::size_t>> got;
    for (auto& o : a.observations()) got.emplace_back(o.key, o.status.size());
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::size_t>>{{1, 3}, {5, 1}, {5, 4}, {9, 2}}));
    // The text bytes are the status lengths 1 + 2 + 3 + 4 = 10, and the index merged from is left
    // empty.
    EXPECT_EQ(a.text_bytes(), 10u);
    EXPECT_TRUE(b.observations().empty());
  }
}

TEST(TraceName, IndexNamesLikeTheScan) {
  const std::vector<std::string> records = {request("GET", "/a/"), frame(),       frame(), frame(),
                                            start_test("T", "t"), response(500), frame()};
  FakeStore store;
  store.records = records;
  tarn::TraceNameIndex index;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    auto decoded = tarn::mp::decode({reinterpret_cast<const std::uint8_t*>(r.data()), r.size()});
    // record() writes type as the first entry, so entries[0] gives the type passed to
    // observe_record.
    auto type = std::string(*decoded->entries[0].second.str());
    auto seen = tarn::observe_record(type, {reinterpret_cast<const std::uint8_t*>(r.data()), r.size()}, i);
    // Only Observed outcomes are added: the frame records are passed over, leaving the request,
    // the test start and the response as the three observations.
    if (seen.outcome == tarn::RecordObservation::Outcome::Observed) index.add(seen.observation);
  }
  EXPECT_EQ(index.observations().size(), 3u);
  // Seven frames: the test start at index 4 is relevant.
  EXPECT_EQ(index.name(records.size()), "T.t");
  EXPECT_EQ(index.name(records.size()), name_of(store));
  // With ten frames it is not; the request and response at 0 and 5 are not both relevant either.
  EXPECT_EQ(index.name(10), std::nullopt);

  // A response record that decodes to an empty map is Unusable, while a frame record is Irrelevant
  // even with no bytes.
  auto bad = tarn::observe_record("django_response", {reinterpret_cast<const std::uint8_t*>("\x80"), 1}, 0);
  EXPECT_EQ(bad.outcome, tarn::RecordObservation::Outcome::Unusable);
  auto other = tarn::observe_record("frame", {}, 0);
  EXPECT_EQ(other.outcome, tarn::RecordObservation::Outcome::Irrelevant);
}

TEST(MsgpackReader, DecodesEveryFormAndRefusesDamage) {
  ByteBuf b;
  // 0x93 is a three-element fixarray header; the nine appended bytes are a float64 marked 0xcb.
  b.append("\x93", 1);
  tarn::mp::write_int(b, -200);
  tarn::mp::write_uint(b, UINT64_MAX);
  b.append("\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00", 9);
  auto v = tarn::mp::decode({b.data(), b.size()});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items.size(), 3u);
  // int_text renders integers exactly, including UINT64_MAX, which neither a double nor an int64
  // can hold.
  EXPECT_EQ(v->items[0].int_text(), "-200");
  EXPECT_EQ(v->items[1].int_text(), "18446744073709551615");
  EXPECT_EQ(v->items[2].number, 1.5);

  auto decode = [](std::string_view s, std::size_t depth = 1024) {
    return tarn::mp::decode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, depth);
  };
  EXPECT_FALSE(decode("")) << "empty";
  EXPECT_FALSE(decode("\xc1")) << "never-used marker";
  EXPECT_FALSE(decode("\xa5" "abc")) << "string cut short";
  // A 32-bit array count promising elements that are absent makes the decode fail.
  EXPECT_FALSE(decode("\xdd\xff\xff\xff\xff")) << "huge array header on no data";
  EXPECT_FALSE(decode("\xdf\x00\x00\x00\x01\xa1")) << "map cut short";
  EXPECT_TRUE(decode("\xc0\xff")) << "bytes after the first value are ignored";
  // Three nested one-element arrays fit a depth limit of 3; a fourth level exceeds it, and 2000
  // levels exceed the default limit of 1024.
  EXPECT_TRUE(decode(std::string(3, '\x91') + "\x01", 3));
  EXPECT_FALSE(decode(std::string(4, '\x91') + "\x01", 3)) << "nesting limit";
  EXPECT_FALSE(decode(std::string(2000, '\x91') + "\x01")) << "deep nesting under the default limit";
  auto s = decode("\xa2\xc3\xa9");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->str(), "\xc3\xa9");
  // str() returns nothing for a string whose bytes are not valid UTF-8, even though the value
  // itself decodes.
  EXPECT_FALSE(decode("\xa3\xed\xa0\x80")->str()) << "encoded surrogate is not UTF-8";
  // 0xd4 is fixext1: the type byte 10, then one payload byte.
  auto ext = decode("\xd4\x0a\x41");
  EXPECT_EQ(ext->ext_type, 10);
  EXPECT_EQ(ext->bytes, "A");
}

// The validator and the lossy copy read sequences one way: the same bytes are valid to both, and
// the copy replaces each byte outside a valid sequence with U+FFFD.
TEST(Utf8, ValidatorAndLossyCopyAgree) {
  // Builds n copies of the three-byte UTF-8 encoding of U+FFFD.
  const auto replaced = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xef\xbf\xbd";
    return out;
  };
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii text", true, "plain ascii text"},
      {"h\xc3\xa9", true, "h\xc3\xa9"},
      {"\xe2\x82\xac", true, "\xe2\x82\xac"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF, the last code point
      {"\xc0\x80", false, replaced(2)},                // overlong two-byte form
      {"\xe0\x9f\xbf", false, replaced(3)},            // overlong three-byte form
      {"\xed\xa0\x80", false, replaced(3)},            // a surrogate
      {"\xf4\x90\x80\x80", false, replaced(4)},        // past U+10FFFF
      {"a\xe2\x82", false, "a" + replaced(2)},         // cut short by the end
      {"abcdefgh\xff", false, "abcdefgh" + replaced(1)},  // after a run read a word at a time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // Invalid input is replaced byte by byte: each overlong or surrogate form gives one
    // replacement per byte, and the truncated a\xe2\x82 gives two after the a.
    EXPECT_EQ(tarn::mp::valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(tarn::lossy_utf8(c.bytes), c.lossy);
  }
}

}  // namespace
