/*
 * Tests the export writer and reader end to end: the exact compact and indented layouts, the
 * shortest f32 texts, round trips, file output against the in-memory text, and the reader's fault
 * texts and positions. Most reader checks go through fault(), which parses each text whole and
 * then again through ChunkSource at 1 and then 5 bytes per read. Every expected fault is therefore
 * also shown not to depend on how the bytes arrive. Failing ends its text with an EIO read error,
 * and read_export is run on real files in a temporary directory.
 */
#include "core/engine/export_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "core/engine/json_reader.h"
#include "core/engine/json_writer.h"

namespace lumra::engine {
namespace {

// Used both as a non-finite value to write and as the expected result of narrowing too-large
// magnitudes.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Helpers are all static, so the fixture holds no per-test state.
class ExportFormatTest : public ::testing::Test {
 protected:
  // Two entries: one with nested metadata, one without.
  static ExportFormat small() {
    ExportFormat f;
    f.dim = 2;
    f.metric = "cosine";
    ExportVector a;
    // The embedded quote makes the writer escape the id.
    a.id = "a\"1";
    a.vector = {0.1f, -2.0f};
    // Keys are given as tag, n, o, while both expected layouts show them as n, o, tag.
    a.metadata = parse_json(R"({"tag":"x","n":[1,2.5],"o":{}})").value();
    ExportVector b;
    b.id = "b";
    // Picked so that both components are written in exponent form.
    b.vector = {1e13f, 1e-7f};
    f.vectors.push_back(std::move(a));
    f.vectors.push_back(std::move(b));
    return f;
  }

  // Hands a text to the reader a few bytes at a time, so that every token
  // somewhere straddles two reads.
  class ChunkSource : public JsonCursor::Source {
   public:
    ChunkSource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
    Result<size_t, IoError> read(char* buf, size_t size) override {
      // Bounded by the caller's buffer, the chunk cap and what is left; once text_ is empty each
      // further call returns 0.
      const size_t n = std::min({size, chunk_, text_.size()});
      std::memcpy(buf, text_.data(), n);
      text_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view text_;
    size_t chunk_;
  };

  static std::string describe(const Result<ExportFormat, JsonError>& r) {
    // Maps success to "ok", so a success and a fault compare as one string in the fault cases.
    return r.ok() ? "ok" : r.error().text();
  }

  // The fault of text, which must be the same however the text arrives.
  static std::string fault(std::string_view text) {
    const std::string whole = describe(parse_export(text));
    for (const size_t chunk : {1, 5}) {
      ChunkSource source(text, chunk);
      EXPECT_EQ(describe(parse_export(source)), whole) << "read " << chunk << " bytes at a time: " << text;
    }
    return whole;
  }

  static ExportFormat parse_ok(std::string_view text) {
    auto r = parse_export(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
    // On failure an empty ExportFormat comes back, and the caller's size assertions then report it
    // as well.
    return r.ok() ? std::move(r).value() : ExportFormat();
  }

  static bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Compares bits rather than values, so a NaN matches the same NaN and -0.0 differs from 0.0.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  }
};

// The compact text has no spaces, an integral component keeps its ".0", and entry b has no
// "metadata" key at all.
TEST_F(ExportFormatTest, CompactAndPrettyLayoutsAreExact) {
  EXPECT_EQ(export_text(small(), false),
            R"({"version":1,"dim":2,"metric":"cosine","vectors":[)"
            R"({"id":"a\"1","vector":[0.1,-2.0],"metadata":{"n":[1,2.5],"o":{},"tag":"x"}},)"
            R"({"id":"b","vector":[1e+13,1e-7]}]})");
  EXPECT_EQ(export_text(small(), true),
            "{\n"
            "  \"version\": 1,\n"
            "  \"dim\": 2,\n"
            "  \"metric\": \"cosine\",\n"
            "  \"vectors\": [\n"
            "    {\n"
            "      \"id\": \"a\\\"1\",\n"
            "      \"vector\": [\n"
            "        0.1,\n"
            "        -2.0\n"
            "      ],\n"
            "      \"metadata\": {\n"
            "        \"n\": [\n"
            "          1,\n"
            "          2.5\n"
            "        ],\n"
            "        \"o\": {},\n"
            "        \"tag\": \"x\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"vector\": [\n"
            "        1e+13,\n"
            "        1e-7\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

// With no entries the indented layout still puts the brackets together, with no line between them.
TEST_F(ExportFormatTest, EmptyCollectionWritesTwoBracketsInBothLayouts) {
  ExportFormat f;
  f.dim = 3;
  f.metric = "dot_product";
  EXPECT_EQ(export_text(f, false), R"({"version":1,"dim":3,"metric":"dot_product","vectors":[]})");
  EXPECT_EQ(export_text(f, true),
            "{\n  \"version\": 1,\n  \"dim\": 3,\n  \"metric\": \"dot_product\",\n  \"vectors\": []\n}");
}

// Each case is one component in a default record; the test looks for it as a substring of the
// output.
TEST_F(ExportFormatTest, ComponentsAreShortestF32TextsAndNonFiniteOnesNull) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},         {1.0f, "1.0"},
      {1e13f, "1e+13"},      {1e12f, "1000000000000.0"},
      {1e-7f, "1e-7"},       {0.000001f, "0.000001"},
      {-0.0f, "-0.0"},       {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {1e-45f, "1e-45"},     {std::nanf(""), "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) {
    ExportFormat f;
    f.vectors.push_back(ExportVector{"x", {c.value}, std::nullopt});
    const std::string text = export_text(f, false);
    EXPECT_NE(text.find(std::string("\"vector\":[") + c.text + "]"), std::string::npos)
        << c.text << " in " << text;
  }
}

// Metadata round-trips through JsonValue equality and components through their bits, in both
// layouts.
TEST_F(ExportFormatTest, BothLayoutsReadBackBitForBit) {
  for (const bool pretty : {false, true}) {
    const ExportFormat f = small();
    const ExportFormat g = parse_ok(export_text(f, pretty));
    EXPECT_EQ(g.version, 1u);
    EXPECT_EQ(g.dim, 2u);
    EXPECT_EQ(g.metric, "cosine");
    ASSERT_EQ(g.vectors.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(g.vectors[i].id, f.vectors[i].id);
      EXPECT_TRUE(same_bits(g.vectors[i].vector, f.vectors[i].vector));
      EXPECT_EQ(g.vectors[i].metadata, f.vectors[i].metadata);
    }
  }
}

TEST_F(ExportFormatTest, WriterChunksAreTheSameTextThroughAFile) {
  ExportFormat f;
  f.dim = 8;
  f.metric = "euclidean";
  for (int i = 0; i < 3000; ++i) {
    // Every third entry carries integer metadata, so records with and without the key alternate
    // throughout the file.
    ExportVector e{"id" + std::to_string(i), std::vector<float>(8, static_cast<float>(i) / 7), std::nullopt};
    if (i % 3 == 0) e.metadata = JsonValue::integer(i);
    f.vectors.push_back(std::move(e));
  }
  char tmpl[] = "/tmp/lumra_export_XXXXXX";
  // mkstemp only reserves the name; the descriptor is closed because File::create_truncated opens
  // the path anew.
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const bool pretty : {false, true}) {
    {
      // The inner scope destroys the writer and the file before the bytes are read back below.
      auto file = File::create_truncated(tmpl);
      ASSERT_TRUE(file.ok());
      BufferedWriter out(*file);
      ASSERT_TRUE(write_export(out, f, pretty).ok());
      ASSERT_TRUE(out.flush().ok());
    }
    std::ifstream in(tmpl, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The file must hold exactly the in-memory text for each layout.
    EXPECT_EQ(bytes, export_text(f, pretty));
  }
  std::filesystem::remove(tmpl);
}

TEST_F(ExportFormatTest, ArrayFormsUnknownKeysAndMetadataKinds) {
  // Shows that fields come in any order, unknown keys are skipped whatever they nest, a record may
  // be an array [id, vector, metadata], and metadata null reads the same as a missing key.
  const ExportFormat f = parse_ok(
      R"({"extra":{"deep":[1,{"x":null}]},"vectors":[["a",[1,-2,0.5],null],)"
      R"({"vector":[3],"id":"b","metadata":null,"skip":true},{"id":"c","vector":[4]},)"
      R"({"id":"d","vector":[5],"metadata":"text"},["e",[],[1,"two"]]],"metric":"no such metric",)"
      R"("dim":1,"version":7})");
  // Version 7 and an unknown metric name are taken as given.
  EXPECT_EQ(f.version, 7u);
  EXPECT_EQ(f.dim, 1u);
  EXPECT_EQ(f.metric, "no such metric");
  ASSERT_EQ(f.vectors.size(), 5u);
  EXPECT_TRUE(same_bits(f.vectors[0].vector, {1.0f, -2.0f, 0.5f}));
  EXPECT_FALSE(f.vectors[0].metadata.has_value());
  EXPECT_EQ(f.vectors[1].id, "b");
  EXPECT_FALSE(f.vectors[1].metadata.has_value());
  EXPECT_FALSE(f.vectors[2].metadata.has_value());
  EXPECT_EQ(f.vectors[3].metadata, JsonValue::string("text"));
  EXPECT_TRUE(f.vectors[4].vector.empty());
  EXPECT_EQ(f.vectors[4].metadata, parse_json(R"([1,"two"])").value());

  // The top-level array form is [version, dim, metric, vectors]; the largest u32 and u64 both
  // read.
  const ExportFormat g = parse_ok(R"([4294967295,18446744073709551615,"m",[]])");
  EXPECT_EQ(g.version, 4294967295u);
  EXPECT_EQ(g.dim, std::numeric_limits<uint64_t>::max());
}

// Integers and floats go through f64 to the nearest f32: the midpoint above the
// largest f32 ties to infinity, just below it stays finite.
TEST_F(ExportFormatTest, ComponentsNarrowFromF64) {
  // 3.4028235677973366e38 is the midpoint and goes to infinity; 3.40282356e38 is just below it and
  // gives max; 1e-50 underflows to 0; 16777217, which is 2^24 + 1, ties to even and becomes
  // 16777216.
  const ExportFormat f = parse_ok(
      R"([1,2,"m",[["a",[0.1,3,-7,1e39,-1e39,3.4028235677973366e38,3.40282356e38,1e-50,16777217],null]]])");
  ASSERT_EQ(f.vectors.size(), 1u);
  const float max = std::numeric_limits<float>::max();
  EXPECT_TRUE(same_bits(f.vectors[0].vector, {0.1f, 3.0f, -7.0f, kInf, -kInf, kInf, max, 0.0f, 16777216.0f}));
  // null is what the export writes for a NaN or an infinity.
  const ExportFormat g = parse_ok(R"([1,2,"m",[["a",[null, 1, null],null]]])");
  ASSERT_EQ(g.vectors.size(), 1u);
  // The reader's NaN has exactly the bits of quiet_NaN, since same_bits compares bits.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(same_bits(g.vectors[0].vector, {nan, 1.0f, nan}));
}

// Columns count the bytes consumed: the head is 45 bytes, so "true" right after it ends at column
// 49.
TEST_F(ExportFormatTest, FaultsCarryTheirTextAndStreamPosition) {
  const std::string head = R"({"version":1,"dim":2,"metric":"m","vectors":[)";  // 45 bytes
  const struct {
    std::string text;
    const char* fault;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct ExportFormat at line 1 column 1"},
      {"\"s\\n\"", "invalid type: string \"s\\n\", expected struct ExportFormat at line 1 column 5"},
      {R"({"version":1)", "EOF while parsing an object at line 1 column 12"},
      {R"({"dim":3,"metric":"m","vectors":[]})", "missing field `version` at line 1 column 35"},
      {R"({"version":1,"metric":"m","vectors":[]})", "missing field `dim` at line 1 column 39"},
      {R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 23"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {"{\n  \"version\": -1\n}", "invalid value: integer `-1`, expected u32 at line 3 column 0"},
      {R"({"version":1,"dim":1.5,"metric":"m"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"version":1,"dim":1e20})",
       "invalid type: floating point `100000000000000000000.0`, expected u64 at line 1 column 24"},
      {R"({"version":1,"dim":2,"metric":7,"vectors":[]})",
       "invalid type: integer `7`, expected a string at line 1 column 32"},
      {R"({"version":1,"dim":2,"metric":"m","vectors":{}})",
       "invalid type: map, expected a sequence at line 1 column 45"},
      {head + "true]}", "invalid type: boolean `true`, expected struct ExportVector at line 1 column 49"},
      {head + R"({"id":"a","vector":[1.0,true]}]})",
       "invalid type: boolean `true`, expected f32 at line 1 column 73"},
      {head + R"({"id":"a","vector":[1.0,nul]}]})", "expected ident at line 1 column 73"},
      {"{\"version\":1,\"dim\":\"\\u12", "EOF while parsing a string at line 1 column 24"},
      {"{\"version\":1,\"dim\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 32"},
      {"[1,\n2,\n\"m\",\n[[\"a\",[1.5e]]]]", "invalid number at line 4 column 12"},
      {head + R"({"id":"a","vector":["1"]}]})",
       "invalid type: string \"1\", expected f32 at line 1 column 68"},
      {head + R"({"id":"a"}]})", "missing field `vector` at line 1 column 55"},
      {head + R"({"vector":[]}]})", "missing field `id` at line 1 column 58"},
      {head + R"({"id":"a","vector":[1],"id":"b"}]})", "duplicate field `id` at line 1 column 73"},
      {head + R"({"id":1}]})", "invalid type: integer `1`, expected a string at line 1 column 53"},
      {R"([1,2,"m"])", "invalid length 3, expected struct ExportFormat with 4 elements at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct ExportFormat with 4 elements at line 1 column 2"},
      {R"([1,2,"m",[["a",[1.0]]]])",
       "invalid length 2, expected struct ExportVector with 3 elements at line 1 column 21"},
      {R"([1,2,"m",[["a",[1.0],null,5]]])", "trailing characters at line 1 column 27"},
      {R"([1,2,"m",[],])", "trailing comma at line 1 column 13"},
      {R"([1,2,"m",[]] x)", "trailing characters at line 1 column 14"},
      {R"([1,2,"m",[]] )", "ok"},
      {R"([1,2,"m",[["a",[1,],null]]])", "trailing comma at line 1 column 19"},
      {R"([1,2,"m",[["a",[1,2,)", "EOF while parsing a value at line 1 column 20"},
      {R"([1,2,"m",[["a",[1e400],null]]])", "number out of range at line 1 column 22"},
  };
  // fault() also checks that both chunked reads give this same text.
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.fault) << c.text;
}

// Metadata nests as deep as a stored value may, counted from its own first
// level; the file's levels count for everything else.
TEST_F(ExportFormatTest, MetadataNestingCountsFromTheValueItself) {
  const std::string prefix = R"([1,2,"m",[["a",[],)";
  // The metadata is n nested empty arrays, closed so that the record and the file are complete.
  const auto with_depth = [&](size_t n) {
    return prefix + std::string(n, '[') + std::string(n, ']') + "]]]";
  };
  EXPECT_EQ(fault(with_depth(127)), "ok");
  // The 128th open bracket is where the fault lands, counting only from the metadata's own first
  // level.
  EXPECT_EQ(fault(with_depth(128)),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 128));
  const std::string object = R"({"version":1,"dim":0,"metric":"m","vectors":[{"id":"a","vector":[],"metadata":)";
  // In the object form the metadata sits deeper in the file, yet it still takes 127 levels.
  EXPECT_EQ(fault(object + std::string(127, '[') + std::string(127, ']') + "}]}"), "ok");
  // A skipped value sits at the file's level 2 and keeps the file's count.
  const std::string skipped = R"({"version":1,"dim":0,"metric":"m","vectors":[],"x":)";
  // The top-level object is level 1, so 126 arrays reach level 127; one more is level 128 and
  // fails at its bracket.
  EXPECT_EQ(fault(skipped + std::string(126, '[') + std::string(126, ']') + "}"), "ok");
  EXPECT_EQ(fault(skipped + std::string(127, '[') + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column " + std::to_string(skipped.size() + 127));
}

TEST_F(ExportFormatTest, ClaimedSizesReserveNothingBeyondTheBytes) {
  // A dim of 10**12 in a tiny file reads as what the bytes hold; a file cut short
  // ends in the reader's fault, never in an allocation.
  const ExportFormat f =
      parse_ok(R"({"version":1,"dim":1000000000000,"metric":"m","vectors":[{"id":"a","vector":[1,2]}]})");
  EXPECT_EQ(f.dim, 1000000000000u);
  ASSERT_EQ(f.vectors.size(), 1u);
  EXPECT_EQ(f.vectors[0].vector.size(), 2u);
  // Capacity 2 shows that nothing was reserved from the claimed dim.
  EXPECT_EQ(f.vectors[0].vector.capacity(), 2u);
  EXPECT_EQ(
      fault(R"({"version":1,"dim":18446744073709551615,"metric":"m","vectors":[{"id":"a","vector":[1,2)"),
            "EOF while parsing a list at line 1 column 87");
}

// A read that fails ends the text: the fault is the failure, positioned only
// inside the top-level record, however the parse would have gone on.
TEST_F(ExportFormatTest, AFailedReadIsTheFault) {
  // Hands over its text and then returns EIO on every later call, never 0.
  class Failing : public JsonCursor::Source {
   public:
    explicit Failing(std::string_view text) : text_(text) {}
    Result<size_t, IoError> read(char* buf, size_t size) override {
      if (text_.empty()) return IoError::from_errno(EIO);
      const size_t n = std::min(size, text_.size());
      std::memcpy(buf, text_.data(), n);
      text_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view text_;
  };
  const std::string eio = IoError::from_errno(EIO).text();
  const struct {
    const char* text;
    std::string fault;
  } cases[] = {
      {"", eio},
      {"  \n ", eio},
      {"{\"version\":1,\n\"dim\"", eio + " at line 2 column 5"},
      {R"([1,2,"m",[]])", eio},
      {R"([1,2,"m",[])", eio + " at line 1 column 11"},
  };
  for (const auto& c : cases) {
    Failing source(c.text);
    EXPECT_EQ(describe(parse_export(source)), c.fault) << c.text;
  }
}

TEST_F(ExportFormatTest, ReadExportTellsAFailedReadFromAFaultOfTheText) {
  char tmpl[] = "/tmp/lumra_export_read_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const auto read = [](const std::string& path) -> std::string {
    auto file = File::open_for_read(path);
    if (!file.ok()) return "open: " + file.error().text();
    auto r = read_export(*file);
    return r.ok() ? "ok " + std::to_string(r->vectors.size()) : r.error().message();
  };
  // More than one read buffer of text.
  ExportFormat f = small();
  // 502 entries in the indented layout exceed one 8192-byte read buffer, so the parse spans
  // several reads.
  for (int i = 0; i < 500; ++i) f.vectors.push_back(f.vectors[0]);
  std::ofstream(dir + "/good.json", std::ios::binary) << export_text(f, true);
  std::ofstream(dir + "/bad.json", std::ios::binary) << "{\n  \"version\": 1,";
  EXPECT_EQ(read(dir + "/good.json"), "ok 502");
  // The "corrupt data" prefix marks a fault of the text, as opposed to the "io error" of a failed
  // read.
  EXPECT_EQ(read(dir + "/bad.json"),
            "corrupt data: invalid JSON: EOF while parsing a value at line 2 column 15");
  // A directory opens for reading; its first read fails.
  EXPECT_EQ(read(dir), "io error: Is a directory (os error 21)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumra::engine
