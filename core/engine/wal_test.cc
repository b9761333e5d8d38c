/*
 * Exercises the log's frame encoding, its reader and its writer through real files in a per-test
 * temporary directory. Small helpers build records and their encoded frames, and the reader tests
 * write raw or damaged bytes with the wal_testing helpers before checking the decoded records,
 * good_end_offset and has_damaged_tail. The writer tests drive WalWriter with injected write and
 * truncate faults, which the writer fixture clears after each test, and then read the log back to
 * see what a replay would apply.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/engine/wal_format.h"
#include "core/engine/wal_reader.h"
#include "core/engine/wal_test_util.h"
#include "core/engine/wal_writer.h"
#include "core/util/file_io.h"

namespace lumra::engine {
namespace {

using wal_testing::append_file;
using wal_testing::flip_byte;
using wal_testing::hex;
using wal_testing::raw_frame;
using wal_testing::read_file;
using wal_testing::TempDir;
using wal_testing::text_field;
using wal_testing::truncate_by;
using wal_testing::write_file;

// Metadata defaults to none, which encodes as u32 0 and so differs from a present JSON null.
WalRecord insert(std::string id, std::vector<float> v, std::optional<JsonValue> md = std::nullopt) {
  return WalRecord::Insert{std::move(id), std::move(v), std::move(md)};
}
WalRecord del(std::string id) { return WalRecord::Delete{std::move(id)}; }
// md matters only for Replaced; the default JsonValue() matches what decoding leaves in the field
// for Unchanged and Cleared, so decoded records compare equal to the ones built here.
WalRecord update(std::string id, std::optional<std::vector<float>> v, MetadataChange change,
                 JsonValue md = JsonValue()) {
  return WalRecord::Update{std::move(id), std::move(v), change, std::move(md)};
}

// A one-key object, used wherever a test needs metadata that is neither none nor null.
JsonValue object_k1() { return JsonValue::object({{"k", JsonValue::unsigned_number(1)}}); }

// EXPECT rather than ASSERT because ASSERT cannot return a value; a refused record leaves out
// untouched, so the test goes on with an empty frame and a recorded failure.
std::string frame_of(const WalRecord& r) {
  std::string out;
  EXPECT_TRUE(wal_encode_frame(out, r).ok());
  return out;
}

// Plain concatenation with no batch frame, which is how a log without batches looks.
std::string frames_of(const std::vector<WalRecord>& rs) {
  std::string out;
  for (const WalRecord& r : rs) out += frame_of(r);
  return out;
}

// On failure the error is reported and an empty result returned, so the caller's own checks fail
// instead of the test crashing.
WalReadResult read_ok(const std::string& path) {
  Result<WalReadResult> r = wal_read_records(path);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : WalReadResult{};
}

// Each frame must match a fixed byte string, pinning the layout in wal_format.h. For del("a") the
// payload is the id's u32 length plus one byte, 5 bytes, so the frame is 9 + 5 = 14 bytes.
TEST(WalFormatTest, GoldenFramesOfEachKind) {
  struct Case {
    WalRecord record;
    const char* hex;
  };
  const Case cases[] = {
      {del("a"), "02050000000100000061d678dffb"},
      {insert("a", {1.0f}, JsonValue::null()), "01150000000100000061010000000000803f040000006e756c6cc970b8ed"},
      {insert("a", {}), "010d00000001000000610000000000000000d3d43ada"},
      {update("a", std::vector<float>{2.0f}, MetadataChange::Replaced, object_k1()),
       "031a000000010000006101010000000000004001070000007b226b223a317dcc17636f"},
      {update("a", std::nullopt, MetadataChange::Cleared), "030b0000000100000061000100000000bea564dd"},
      {update("a", std::nullopt, MetadataChange::Unchanged), "0307000000010000006100002972cf04"},
  };
  for (const Case& c : cases) {
    std::string f = frame_of(c.record);
    EXPECT_EQ(hex(f), c.hex);
    // The length field sits just after the op byte, so the frame size must equal the overhead plus
    // that stored length.
    EXPECT_EQ(f.size(), kWalFrameOverhead + get_u32_le(f.data() + 1));
  }
}

// Worked sizes at a limit of 8: del("abcde") has a 5-byte id, which fits, but a payload of 4 + 5 =
// 9 bytes; the string "abcdefg" encodes to 9 bytes of compact JSON because of its quotes.
TEST(WalFormatTest, FieldsBeyondTheLengthLimitAreRefused) {
  // A limit of 8 stands in for the u32 limit; each case oversteps it in one place.
  struct Case {
    const char* name;
    WalRecord record;
    const char* text;
  };
  const Case cases[] = {
      {"id", del("123456789"), "log record too large: id of 9 bytes exceeds the limit of 8"},
      {"vector", insert("", std::vector<float>(9)), "log record too large: vector of 9 elements exceeds the limit of 8"},
      {"update vector", update("", std::vector<float>(9), MetadataChange::Unchanged),
       "log record too large: vector of 9 elements exceeds the limit of 8"},
      {"metadata", insert("", {}, JsonValue::string("abcdefg")),
       "log record too large: metadata of 9 bytes exceeds the limit of 8"},
      {"payload", del("abcde"), "log record too large: payload of 9 bytes exceeds the limit of 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts non-empty so the check below proves a refusal appends nothing, not even a partial
    // frame.
    std::string out = "kept";
    auto r = wal_encode_frame(out, c.record, 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  // Here the payload is the 4-byte length plus the 4 id bytes, exactly 8.
  EXPECT_TRUE(wal_encode_frame(out, del("abcd"), 8).ok());  // a payload of exactly the limit fits
}

// Every test gets a fresh TempDir, so each log path starts out missing.
class WalReaderTest : public ::testing::Test {
 protected:
  std::string log() const { return dir_.file("wal.lumra"); }
  TempDir dir_;
};

TEST_F(WalReaderTest, MissingOrEmptyLogReadsAsEmpty) {
  write_file(dir_.file("plain"), "x");
  write_file(dir_.file("empty"), "");
  // A path through a regular file (ENOTDIR) is as absent as a missing one.
  for (const std::string& p : {log(), dir_.file("plain/wal.lumra"), dir_.file("empty"), std::string("/dev/null")}) {
    SCOPED_TRACE(p);
    WalReadResult r = read_ok(p);
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(r.good_end_offset, 0u);
    EXPECT_FALSE(r.has_damaged_tail());
  }
}

// Each path fails at a different step: the symlink loop when its status is read, the 300-byte name
// likewise, and the directory only once reading starts. Either way the error must be Io and keep
// the OS code.
TEST_F(WalReaderTest, UnreadableLogIsAnIoError) {
  ASSERT_EQ(::symlink(dir_.file("loop_b").c_str(), dir_.file("loop_a").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("loop_a").c_str(), dir_.file("loop_b").c_str()), 0);
  struct Case {
    std::string path;
    int os_code;
  };
  const Case cases[] = {
      {dir_.file("loop_a"), ELOOP},         // its status cannot be read
      {dir_.file(std::string(300, 'n')), ENAMETOOLONG},
      {dir_.path(), EISDIR},                // it opens but cannot be read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<WalReadResult> r = wal_read_records(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->os_code(), c.os_code);
  }
}

// The records cover every kind and every metadata change. The first is appended alone and the rest
// go through append_all, so both write paths are read back.
TEST_F(WalReaderTest, WrittenRecordsReadBackInOrder) {
  const std::vector<WalRecord> records = {
      insert("a", {1.0f, -2.5f}, object_k1()),
      insert("null-md", {0.5f, 0.25f}, JsonValue::null()),  // a present null, not none
      insert("no-md", {3.0f, 4.0f}),
      update("a", std::vector<float>{9.0f, 8.0f}, MetadataChange::Unchanged),
      update("a", std::nullopt, MetadataChange::Cleared),
      update("no-md", std::nullopt, MetadataChange::Replaced, JsonValue::string("s")),
      del("null-md"),
      insert("\xc3\xa9t\xc3\xa9", {}),
  };
  WalWriter w(log());
  ASSERT_TRUE(w.append(records[0]).ok());
  ASSERT_TRUE(w.append_all(std::span(records).subspan(1)).ok());
  w.close();
  WalReadResult r = read_ok(log());
  EXPECT_EQ(r.records, records);
  EXPECT_EQ(r.good_end_offset, read_file(log()).size());
  EXPECT_FALSE(r.has_damaged_tail());
  // A metadata of JSON null must survive as a present value, not collapse to none.
  const auto& null_md = std::get<WalRecord::Insert>(r.records[1].body).metadata;
  ASSERT_TRUE(null_md.has_value());
  EXPECT_TRUE(null_md->is_null());
}

// Every cut point in the last frame, from just the op byte up to one byte short, must read as a
// torn tail: the first two records and a good end at the end of head.
TEST_F(WalReaderTest, TruncatedTrailingRecordIsIgnored) {
  const std::string head = frames_of({insert("a", {1.0f}), del("b")});
  const std::string last = frame_of(insert("c", {2.0f, 3.0f}, object_k1()));
  // Cut after the op byte, inside the length, the payload and the checksum.
  for (size_t keep = 1; keep < last.size(); ++keep) {
    SCOPED_TRACE(keep);
    // Rewritten on each pass, so every cut starts from the same intact head.
    write_file(log(), head + last.substr(0, keep));
    WalReadResult r = read_ok(log());
    EXPECT_EQ(r.records, (std::vector<WalRecord>{insert("a", {1.0f}), del("b")}));
    EXPECT_EQ(r.good_end_offset, head.size());
    EXPECT_EQ(r.file_size_bytes, head.size() + keep);
  }
}

// Offset 0 is the op byte, 9 lies in the id bytes after the op byte, length and id length, and
// size - 1 is the last checksum byte.
TEST_F(WalReaderTest, ChecksumMismatchEndsReading) {
  const std::string first = frame_of(del("a"));
  const std::string second = frame_of(del("b"));
  const std::string third = frame_of(del("c"));
  // Damage the op byte, the payload and the checksum itself in turn; the length
  // field is not covered by the checksum, so a damaged one is a torn or bad frame.
  for (size_t at : {size_t{0}, size_t{9}, second.size() - 1}) {
    SCOPED_TRACE(at);
    write_file(log(), first + second + third);
    flip_byte(log(), first.size() + at);
    WalReadResult r = read_ok(log());
    // The third frame is intact, yet it is not returned, because reading stops at the first
    // mismatch.
    EXPECT_EQ(r.records, std::vector<WalRecord>{del("a")});
    EXPECT_EQ(r.good_end_offset, first.size());
    EXPECT_TRUE(r.has_damaged_tail());
  }
}

TEST_F(WalReaderTest, UndecodableFramesAreSkipped) {
  const std::string bad_utf8_id = text_field("\xff");
  struct Case {
    const char* name;
    std::string frame;
    std::optional<WalRecord> decoded;
  };
  std::string vec1 = text_field("a");
  vec1.resize(vec1.size() - 1);  // nothing after the id's length
  // Each case is wrapped in good frames, so a skipped frame must not stop the reading. The vector
  // case gives a count whose byte size, worked out in 64 bits, runs past the payload; the update
  // cases show that decoding treats only a flag of exactly 1 as present.
  const Case cases[] = {
      {"unknown op 9", raw_frame(9, text_field("a")), std::nullopt},
      {"unknown op 0", raw_frame(0, ""), std::nullopt},
      {"empty insert", raw_frame(kWalOpInsert, ""), std::nullopt},
      {"cut inside the id", raw_frame(kWalOpDelete, vec1), std::nullopt},
      {"id not utf-8", raw_frame(kWalOpDelete, bad_utf8_id), std::nullopt},
      {"insert without metadata field", raw_frame(kWalOpInsert, text_field("a") + std::string(4, '\0')),
       std::nullopt},
      {"vector count beyond the payload",
       raw_frame(kWalOpInsert, text_field("a") + std::string("\xff\xff\xff\x3f", 4) + std::string(4, '\0')),
       std::nullopt},
      {"metadata not json", raw_frame(kWalOpInsert, text_field("a") + std::string(4, '\0') + text_field("{")),
       std::nullopt},
      {"two json values", raw_frame(kWalOpInsert, text_field("a") + std::string(4, '\0') + text_field("1 2")),
       std::nullopt},
      {"update without flags", raw_frame(kWalOpUpdate, text_field("a")), std::nullopt},
      {"metadata in whitespace",
       raw_frame(kWalOpInsert, text_field("a") + std::string(4, '\0') + text_field(" {\"k\": 1}\n")),
       insert("a", {}, object_k1())},
      {"trailing bytes ignored", raw_frame(kWalOpDelete, text_field("a") + "zz"), del("a")},
      {"flag bytes other than 1 mean absent", raw_frame(kWalOpUpdate, text_field("a") + "\x02\x07"),
       update("a", std::nullopt, MetadataChange::Unchanged)},
  };
  // These frames go around each case, so the records before and after it show that decoding went
  // on past it.
  const std::string before = frame_of(del("before"));
  const std::string after = frame_of(del("after"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log(), before + c.frame + after);
    WalReadResult r = read_ok(log());
    std::vector<WalRecord> want = {del("before")};
    if (c.decoded) want.push_back(*c.decoded);
    want.push_back(del("after"));
    EXPECT_EQ(r.records, want);
    EXPECT_EQ(r.good_end_offset, r.file_size_bytes);  // a frame that checks counts as good
  }
}

// The frame that opens a batch; a refused count leaves it empty.
std::string batch_frame(uint64_t count) {
  std::string out;
  EXPECT_TRUE(wal_encode_batch_frame(out, count).ok());
  return out;
}

// append_all writes a batch frame in front of its records only when there is more than one; a
// single record goes out bare.
TEST_F(WalReaderTest, BatchIsWrittenBehindItsCountAndReadBackWhole) {
  WalWriter w(log());
  ASSERT_TRUE(w.append_all(std::vector<WalRecord>{del("a"), del("b")}).ok());
  ASSERT_TRUE(w.append_all(std::vector<WalRecord>{del("c")}).ok());  // one record needs no batch
  EXPECT_EQ(hex(batch_frame(2)), "0404000000020000005699ab99");
  // The whole log is exactly one batch frame, its two members and then the lone third frame.
  EXPECT_EQ(read_file(log()), batch_frame(2) + frames_of({del("a"), del("b"), del("c")}));
  EXPECT_EQ(read_ok(log()).records, (std::vector<WalRecord>{del("a"), del("b"), del("c")}));
}

// However a crash or a power loss cuts a batch, a replay applies none of it, and
// the next append starts where the batch began.
TEST_F(WalReaderTest, BatchCutAnywhereIsDroppedWhole) {
  const std::string head = frame_of(del("before"));
  const std::vector<WalRecord> members = {insert("x", {1.0f}, object_k1()), del("y"), update("z", std::nullopt,
                                                                                            MetadataChange::Cleared)};
  const std::string batch = batch_frame(members.size()) + frames_of(members);
  // keep runs up to the full batch; only the full length yields the members, since the reader
  // moves the good end only when a batch's count reaches zero.
  for (size_t keep = 1; keep <= batch.size(); ++keep) {
    SCOPED_TRACE(keep);
    write_file(log(), head + batch.substr(0, keep));
    WalReadResult r = read_ok(log());
    std::vector<WalRecord> want = {del("before")};
    if (keep == batch.size()) want.insert(want.end(), members.begin(), members.end());
    EXPECT_EQ(r.records, want);
    // Any shorter cut leaves the good end where the batch began, so the next append cuts off the
    // whole batch.
    EXPECT_EQ(r.good_end_offset, keep == batch.size() ? head.size() + batch.size() : head.size());
  }
  // A damaged member ends the log inside the batch, which is dropped too.
  write_file(log(), head + batch + frame_of(del("after")));
  // size - 2 lies in the checksum of the last member. Reading stops with one member still due, so
  // the batch's records are erased and "after" is never reached.
  flip_byte(log(), head.size() + batch.size() - 2);
  EXPECT_EQ(read_ok(log()).records, std::vector<WalRecord>{del("before")});
}

// Earlier writers put a batch's frames one after another with nothing around
// them; such a log replays every whole frame, as it always did.
TEST_F(WalReaderTest, LogWithoutBatchFramesReadsAsBefore) {
  // Frames written without a batch frame are each counted as good on their own.
  const std::vector<WalRecord> written = {insert("a", {1.0f}, object_k1()), insert("b", {2.0f}), del("a")};
  const std::string bytes = frames_of(written);
  write_file(log(), bytes);
  EXPECT_EQ(read_ok(log()).records, written);
  // Cutting 3 bytes tears the checksum of the last frame, so only the first two remain and the
  // good end falls just before it.
  truncate_by(log(), 3);
  WalReadResult cut = read_ok(log());
  EXPECT_EQ(cut.records, std::vector<WalRecord>(written.begin(), written.begin() + 2));
  EXPECT_EQ(cut.good_end_offset, bytes.size() - frame_of(del("a")).size());
}

// An empty batch closes at once; an unknown op and a nested batch frame each use up one member
// slot and yield no record; a count too short to read leaves no batch open. Each time "b" or the
// lone frame falls outside the batch.
TEST_F(WalReaderTest, BatchMembersAreCountedAsFrames) {
  struct Case {
    const char* name;
    std::string frames;
    std::vector<WalRecord> records;
  };
  const Case cases[] = {
      {"empty batch", batch_frame(0) + frame_of(del("a")), {del("a")}},
      {"undecodable member counts", batch_frame(2) + raw_frame(9, "") + frame_of(del("a")) + frame_of(del("b")),
       {del("a"), del("b")}},
      {"batch frame inside a batch is a member", batch_frame(2) + batch_frame(5) + frame_of(del("a")) + frame_of(del("b")),
       {del("a"), del("b")}},
      {"count cut short is skipped", raw_frame(kWalOpBatch, "\x02") + frame_of(del("a")), {del("a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log(), c.frames);
    WalReadResult r = read_ok(log());
    EXPECT_EQ(r.records, c.records);
    EXPECT_FALSE(r.has_damaged_tail());
  }
}

// The stored length is far beyond the three bytes that follow it, so the reader stops before
// resizing its buffer and reports the frame as a torn tail.
TEST_F(WalReaderTest, HugeLengthInTinyFileIsATornTail) {
  const std::string good = frame_of(del("a"));
  std::string huge = "\x01";
  put_u32_le(huge, 0xFFFFFFF0u);
  huge += "abc";
  write_file(log(), good + huge);
  WalReadResult r = read_ok(log());
  EXPECT_EQ(r.records, std::vector<WalRecord>{del("a")});
  EXPECT_EQ(r.good_end_offset, good.size());
  EXPECT_TRUE(r.has_damaged_tail());
}

// TearDown clears the injected faults so a fault armed by one test never reaches the next.
class WalWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { clear_io_faults_for_testing(); }
  std::string log() const { return dir_.file("wal.lumra"); }
  std::vector<WalRecord> replayed() { return read_ok(log()).records; }
  TempDir dir_;
};

// Constructing the writer creates no file; the first append does. After close an append reopens
// the log, and a new writer also appends after the frames already there.
TEST_F(WalWriterTest, OpensOnFirstAppendAndKeepsEarlierFrames) {
  {
    WalWriter w(log());
    EXPECT_EQ(file_status(log()).value(), FileStatus::NotFound);
    ASSERT_TRUE(w.append(del("a")).ok());
    EXPECT_TRUE(w.is_open());
    w.close();
    EXPECT_FALSE(w.is_open());
    ASSERT_TRUE(w.append(del("b")).ok());  // reopens at the end
  }
  WalWriter again(log());
  ASSERT_TRUE(again.append(del("c")).ok());
  EXPECT_EQ(replayed(), (std::vector<WalRecord>{del("a"), del("b"), del("c")}));
}

TEST_F(WalWriterTest, FailedAppendIsNotReplayedAndLaterAppendsAre) {
  const WriteFaultKind kinds[] = {WriteFaultKind::Fail, WriteFaultKind::Short, WriteFaultKind::Zero};
  for (WriteFaultKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Removed on each pass so every fault kind starts from an empty log.
    std::filesystem::remove(log());
    WalWriter w(log());
    ASSERT_TRUE(w.append(del("before")).ok());
    const std::string bytes = read_file(log());
    set_write_fault_for_testing({kind, 1, ENOSPC});
    Result<void> failed = w.append(insert("lost", {1.0f, 2.0f}, object_k1()));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    // Whatever the failed write left behind has been cut back, so the file is byte for byte what
    // it was.
    EXPECT_EQ(read_file(log()), bytes);
    // A failed batch leaves no prefix either.
    set_write_fault_for_testing({kind, 1, ENOSPC});
    const std::vector<WalRecord> batch = {del("x"), del("y"), del("z")};
    ASSERT_FALSE(w.append_all(batch).ok());
    EXPECT_EQ(read_file(log()), bytes);

    ASSERT_TRUE(w.append(del("after")).ok());
    ASSERT_TRUE(w.append_all(batch).ok());
    EXPECT_EQ(replayed(), (std::vector<WalRecord>{del("before"), del("after"), del("x"), del("y"), del("z")}));
  }
}

// Writes to /dev/full fail with ENOSPC, so the failure repeats on every append and nothing is ever
// replayed.
TEST_F(WalWriterTest, LogOnAFullDeviceFailsEveryAppend) {
  ASSERT_EQ(::symlink("/dev/full", log().c_str()), 0);
  WalWriter w(log());
  for (int i = 0; i < 2; ++i) {
    Result<void> r = w.append(del("a"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "io error: No space left on device (os error 28)");
  }
  EXPECT_TRUE(replayed().empty());
}

// A torn batch can leave whole frames of its first records behind; when their
// cut-back fails, closing the writer cuts them, so no replay applies a prefix
// of a batch that was reported as failed.
TEST_F(WalWriterTest, CloseCutsBackWhatAFailedAppendLeft) {
  WalWriter w(log());
  ASSERT_TRUE(w.append(del("before")).ok());
  set_write_fault_for_testing({WriteFaultKind::Short, 1, ENOSPC});
  set_truncate_fault_for_testing(1);
  const std::vector<WalRecord> batch = {del("x"), del("y"), del("z")};
  ASSERT_FALSE(w.append_all(batch).ok());
  clear_io_faults_for_testing();
  // x's frame reached the file; the batch is cut, so it is not replayed.
  EXPECT_GT(read_file(log()).size(), frame_of(del("before")).size() + frame_of(del("x")).size());
  // The reader already drops the cut batch since its count is never reached, but the stray bytes
  // still show as a damaged tail until close truncates them.
  EXPECT_EQ(replayed(), std::vector<WalRecord>{del("before")});
  EXPECT_TRUE(read_ok(log()).has_damaged_tail());
  w.close();
  EXPECT_EQ(replayed(), std::vector<WalRecord>{del("before")});
  EXPECT_FALSE(read_ok(log()).has_damaged_tail());
}

// While the cut-back keeps failing, appends are refused with the truncate's I/O error and write
// nothing; once a cut-back succeeds, the append goes through and the lost frame is gone.
TEST_F(WalWriterTest, FailedCutBackRefusesAppendsUntilItSucceeds) {
  WalWriter w(log());
  ASSERT_TRUE(w.append(del("before")).ok());
  const std::string bytes = read_file(log());
  // Half the frame reaches the file, and the first two cut-backs fail.
  set_write_fault_for_testing({WriteFaultKind::Short, 1, ENOSPC});
  set_truncate_fault_for_testing(2);
  EXPECT_EQ(w.append(del("lost")).error().message(), "io error: No space left on device (os error 28)");
  EXPECT_GT(read_file(log()).size(), bytes.size());
  Result<void> refused = w.append(del("refused"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "io error: Input/output error (os error 5)");
  EXPECT_GT(read_file(log()).size(), bytes.size());  // nothing more written while refused
  ASSERT_TRUE(w.append(del("after")).ok());
  WalReadResult r = read_ok(log());
  EXPECT_EQ(r.records, (std::vector<WalRecord>{del("before"), del("after")}));
  EXPECT_FALSE(r.has_damaged_tail());
}

// Each case damages the second frame in its own way, then arms the writer with the reader's
// good_end_offset, so the first append truncates there before writing.
TEST_F(WalWriterTest, AppendAfterDamagedTailIsReplayed) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& path, size_t second_frame_at);
  };
  const Case cases[] = {
      {"torn", [](const std::string& p, size_t) { truncate_by(p, 3); }},
      {"bad checksum", [](const std::string& p, size_t at) { flip_byte(p, at + 6); }},
      // The cut-back goes to the batch's start, or the next frames would count as its members.
      {"cut batch", [](const std::string& p, size_t) {
         truncate_by(p, frame_of(del("b")).size());
         append_file(p, batch_frame(3) + frame_of(del("x")) + frame_of(del("y")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log(), frames_of({del("a"), del("b")}));
    c.damage(log(), frame_of(del("a")).size());
    const std::string damaged = read_file(log());

    WalReadResult r = read_ok(log());
    ASSERT_TRUE(r.has_damaged_tail());
    EXPECT_EQ(read_file(log()), damaged);  // reading changes nothing
    WalWriter w(log());
    // Arming only records the offset; the file is left alone until the first append.
    w.set_truncate_on_first_append(r.good_end_offset);
    EXPECT_EQ(read_file(log()), damaged);  // nor does arming the cut-back
    ASSERT_TRUE(w.append(del("c")).ok());
    ASSERT_TRUE(w.append(del("d")).ok());
    WalReadResult after = read_ok(log());
    // "b" and any batch members are gone; the appends follow "a" directly.
    EXPECT_EQ(after.records, (std::vector<WalRecord>{del("a"), del("c"), del("d")}));
    EXPECT_FALSE(after.has_damaged_tail());
  }
}

// The armed offset of 100 is past the end of the new log, which must hold just the one frame.
TEST_F(WalWriterTest, PendingCutBackNeverLengthensANewLog) {
  // The log was deleted (as by a save) after the opener armed a cut-back: the new
  // log must not be padded out to the old length.
  WalWriter w(log());
  w.set_truncate_on_first_append(100);
  ASSERT_TRUE(w.append(del("a")).ok());
  EXPECT_EQ(read_file(log()), frame_of(del("a")));
}

// An id of 2^32 bytes is one more than the u32 limit and must be refused before anything is
// written, alone or as a member of a batch. The batch shows that one oversized member stops every
// member, even the one ahead of it.
TEST_F(WalWriterTest, OversizedRecordIsRefusedBeforeAnyByteIsWritten) {
  WalWriter w(log());
  ASSERT_TRUE(w.append(del("before")).ok());
  const std::string bytes = read_file(log());
  // One byte past the u32 limit; built once and moved, as 4 GiB copies add up.
  WalRecord huge = del(std::string(size_t{1} << 32, 'x'));
  Result<void> one = w.append(huge);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message(),
            "io error: log record too large: id of 4294967296 bytes exceeds the limit of 4294967295");
  std::vector<WalRecord> batch;
  batch.push_back(del("x"));
  batch.push_back(std::move(huge));
  EXPECT_FALSE(w.append_all(batch).ok());
  EXPECT_EQ(read_file(log()), bytes);
  ASSERT_TRUE(w.append(del("after")).ok());
  EXPECT_EQ(replayed(), (std::vector<WalRecord>{del("before"), del("after")}));
}

}  // namespace
}  // namespace lumra::engine
