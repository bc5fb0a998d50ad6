// Writing one entry without a server: decode, hash, verify, replace.
#include <bzlib.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "TestServer.h"
#include "TestSupport.h"
#include "Units/Engine/EntryWriter.h"

namespace {
// Builds the text two characters per byte, high nibble first, so a byte 0x4f becomes "4f"; digits
// are lowercase to match the expected strings below.
std::string Hex(const Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// Each vector's digest is compared as hex text; the second half feeds the same message one byte at
// a time, so Update must carry partial input between calls and give the same Final as the one-shot
// DigestOf.
TEST(Md5Test, KnownAnswers) {
  // The test suite of RFC 1321.
  const std::pair<const char*, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  // The text is printed in quotes so that a failure on the empty input is still visible.
  for (auto [text, hex] : vectors) EXPECT_EQ(Hex(DigestOf(text)), hex) << '"' << text << '"';
  // Fed in pieces, the same.
  Md5 pieces;
  for (char c : std::string("message digest")) pieces.Update(&c, 1);
  EXPECT_EQ(Hex(pieces.Final()), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Sha256Test, KnownAnswers) {
  // FIPS 180-2, appendix B.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // At 56 bytes, the message plus the 0x80 pad byte and the 8-byte length exceed one 64-byte
  // block, so this vector checks padding that spills into a second block.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each test works in a fresh temporary folder; the writer takes its UnicodeString path, while the
// helpers reach the same files through the narrow folder text. Names are appended with no
// separator, so the folder text must end in one.
class EntryWriterTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    folder = Narrow(TempFolder());
  }
  UnicodeString Path(const std::string& name) const { return Utf8ToUnicode(folder + name); }
  // Reads the whole file in binary mode; for a missing file the stream copies nothing and the
  // result is empty.
  std::string Read(const std::string& name) const {
    std::ifstream in(folder + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates or creates the file; binary mode keeps the bytes exactly as given.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(folder + name, std::ios::binary) << text;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(folder + name); }
  std::string folder;
};

// Two passes: the first decodes on the calling thread (a null pool), the second on a two-thread
// pool. Every chunking is tried, from one byte at a time to the whole stream in one Feed.
TEST_F(EntryWriterTest, TheTargetChangesOnlyAtCommitWhateverTheChunks) {
  std::string oneBlock, twoBlocks;
  for (int i = 0; i < 30000; ++i) oneBlock += "line " + std::to_string(i) + "\n";
  // The largest product, 129999 × 7919, is about 1.03e9, which stays within int.
  for (int i = 0; i < 130000; ++i) twoBlocks += std::to_string(i * 7919) + "\n";
  DecodePool threads(2);
  for (DecodePool* pool : {static_cast<DecodePool*>(nullptr), &threads}) {
    // Blocks are decoded on the pool: let there be more than one.
    const std::string& plain = pool ? twoBlocks : oneBlock;
    const std::string packed = Bzip2(plain);
    // A chunk of packed.size() makes the inner loop run once, so the mid-stream checks are
    // skipped.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, packed.size()}) {
      SCOPED_TRACE(testing::Message() << (pool ? "on the pool" : "on this thread") << ", chunks of " << chunk);
      Write("file.dat", "old bytes");
      EntryWriter w(Path("file.dat"), DigestOf(plain), pool);
      ASSERT_EQ(w.GetState(), EntryWriter::State::Decoding);
      for (size_t at = 0; at < packed.size(); at += chunk) {
        const size_t n = std::min(chunk, packed.size() - at);
        // Every Feed must take all it is offered, because the stream's end falls exactly on its
        // last byte.
        ASSERT_EQ(w.Feed(packed.data() + at, n), n);
        if (at + n < packed.size()) {
          ASSERT_EQ(w.GetState(), EntryWriter::State::Decoding);
          // The check runs once per 64 KiB window of offsets and on the last Feed before the end;
          // with chunks of 4096, for example, that is at 0, 65536, 131072 and so on.
          if (at % 65536 < chunk || at + n + chunk >= packed.size()) {  // now and then, and just before the end
            ASSERT_EQ(Read("file.dat"), "old bytes") << "the target changed before the stream ended";
          }
        }
      }
      ASSERT_EQ(w.GetState(), EntryWriter::State::Ended);
      EXPECT_EQ(w.CompressedIn(), static_cast<int64_t>(packed.size()));
      EXPECT_TRUE(Exists("file.dat.~part"));
      // Commit replaces the target with the temporary; the temporary is checked to be gone
      // afterwards.
      EXPECT_EQ(w.Commit(), EntryWriter::Outcome::Replaced);
      // EXPECT_TRUE keeps a failure from printing megabytes of text.
      EXPECT_TRUE(Read("file.dat") == plain);
      EXPECT_FALSE(Exists("file.dat.~part"));
    }
  }
}

// Two streams back to back: Feed stops at the first stream's end marker and reports only
// first.size(), leaving the rest for the caller.
TEST_F(EntryWriterTest, BytesAfterTheStreamAreLeftForTheNextEntry) {
  const std::string first = Bzip2("first"), second = Bzip2("second");
  const std::string both = first + second;
  EntryWriter w(Path("a.txt"), DigestOf("first"));
  EXPECT_EQ(w.Feed(both.data(), both.size()), first.size());
  EXPECT_EQ(w.GetState(), EntryWriter::State::Ended);
  EXPECT_EQ(w.Feed(both.data() + first.size(), second.size()), 0u) << "an ended stream takes nothing more";
  EXPECT_EQ(w.Commit(), EntryWriter::Outcome::Replaced);
  EXPECT_EQ(Read("a.txt"), "first");
}

TEST_F(EntryWriterTest, FailuresLeaveTheTargetAndNoTemporary) {
  std::string plain = std::string(100000, 'z') + "tail";
  for (int i = 0; i < 120000; ++i) plain += "row " + std::to_string(i) + "\n";  // two blocks
  const std::string packed = Bzip2(plain);
  struct Case {
    const char* name;
    std::string bytes;
    EntryWriter::State state;
  };
  std::string damaged = packed;
  // XOR with 0x55 always changes the byte, so the middle of the stream is certainly corrupted.
  damaged[damaged.size() / 2] ^= 0x55;
  const Case cases[] = {
      {"a server's text", "Missing*a\\b.txt.bz2", EntryWriter::State::NotBzip2},
      {"a damaged stream", damaged, EntryWriter::State::Damaged},
  };
  DecodePool threads(2);
  for (DecodePool* pool : {static_cast<DecodePool*>(nullptr), &threads}) {
    SCOPED_TRACE(pool ? "on the pool" : "on this thread");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Write("t.dat", "old");
      {
        EntryWriter w(Path("t.dat"), DigestOf("whatever"), pool);
        w.Feed(c.bytes.data(), c.bytes.size());
        // The answer ends here: what arrived is judged.
        EXPECT_EQ(w.Finish(), c.state);
        // A failed stream leaves no temporary even while the writer still exists.
        EXPECT_FALSE(Exists("t.dat.~part"));
      }
      EXPECT_EQ(Read("t.dat"), "old");
    }

    // A digest that does not match: the old bytes stay.
    {
      EntryWriter w(Path("t.dat"), DigestOf("something else"), pool);
      w.Feed(packed.data(), packed.size());
      // Decoding succeeds, but the digest differs from the expected one, so Commit refuses to
      // replace the target.
      EXPECT_EQ(w.Commit(), EntryWriter::Outcome::Mismatch);
    }
    EXPECT_EQ(Read("t.dat"), "old");
    EXPECT_FALSE(Exists("t.dat.~part"));

    // Cut short and dropped: nothing changes, the temporary goes.
    {
      EntryWriter w(Path("t.dat"), DigestOf(plain), pool);
      // Without its last 10 bytes, the end marker never arrives. The writer keeps the temporary
      // while it lives, and its destruction removes it.
      w.Feed(packed.data(), packed.size() - 10);
      EXPECT_EQ(w.Finish(), EntryWriter::State::Decoding) << "only incomplete, not damaged";
      EXPECT_TRUE(Exists("t.dat.~part"));
    }
    EXPECT_EQ(Read("t.dat"), "old");
    EXPECT_FALSE(Exists("t.dat.~part"));

    // No folder to write into.
    EntryWriter nowhere(Path("missing-folder/t.dat"), DigestOf(""), pool);
    // The temporary cannot be opened in a folder that does not exist; the writer records this in
    // its state and keeps a nonzero error number.
    EXPECT_EQ(nowhere.GetState(), EntryWriter::State::CannotCreate);
    EXPECT_NE(nowhere.ErrorNumber(), 0u);
  }
}

// Even an empty input compresses to a stream with a header and an end marker. Committing it
// creates an empty target where none existed.
TEST_F(EntryWriterTest, AnEmptyFileIsAStreamToo) {
  const std::string packed = Bzip2("");
  EntryWriter w(Path("empty.txt"), DigestOf(""));
  EXPECT_EQ(w.Feed(packed.data(), packed.size()), packed.size());
  ASSERT_EQ(w.GetState(), EntryWriter::State::Ended);
  EXPECT_EQ(w.Commit(), EntryWriter::Outcome::Replaced);
  EXPECT_TRUE(Exists("empty.txt"));
  EXPECT_EQ(Read("empty.txt"), "");
}

// The ExpectedEntry carries the listed digest, the decoded length and the compressed size. A
// bounded writer stops at whichever bound is passed first. A list entry with no length (-1) bounds
// nothing, so the bomb decodes in full and fails only on its digest.
TEST_F(EntryWriterTest, AListedLengthAndSizeBoundWhatAnEntryTakes) {
  const std::string plain = Pattern(300000, 7);
  const std::string packed = Bzip2(plain);
  const std::string bomb = Bzip2(std::string(20 << 20, '\0'));  // 20 MiB of zeros in a few KiB
  ContentHasher h(DigestKind::Sha256);
  h.Update(plain.data(), plain.size());
  const ContentDigest sha = h.Final();
  const auto length = static_cast<int64_t>(plain.size());
  const auto size = static_cast<int64_t>(packed.size());
  struct Case {
    const char* name;
    const std::string& stream;
    ExpectedEntry expected;
    EntryWriter::State state;  // after every byte was offered
    bool replaced;
  };
  const Case cases[] = {
      {"exactly as listed", packed, {sha, length, size}, EntryWriter::State::Ended, true},
      {"a bomb decodes past its length", bomb, {sha, length, size}, EntryWriter::State::TooLong, false},
      {"a stream longer than its size", packed, {sha, length, size - 100}, EntryWriter::State::TooLong, false},
      {"fewer bytes than the length", packed, {sha, length + 1, size}, EntryWriter::State::Ended, false},
      {"an older list bounds nothing", bomb, {ContentDigest{}, -1, 10}, EntryWriter::State::Ended, false},
  };
  DecodePool threads(2);
  for (DecodePool* pool : {static_cast<DecodePool*>(nullptr), &threads}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (pool ? " on the pool" : ""));
      Write("t.dat", "old");
      EntryWriter w(Path("t.dat"), c.expected, pool);
      size_t offered = 0;
      // The loop stops as soon as the state leaves Decoding, for example on TooLong, so a bomb is
      // never fed in full.
      for (size_t at = 0; at < c.stream.size() && w.GetState() == EntryWriter::State::Decoding; at += 4096) {
        const size_t n = std::min<size_t>(4096, c.stream.size() - at);
        const size_t taken = w.Feed(c.stream.data() + at, n);
        offered += n;
        if (c.expected.Bounded()) {
          // Even when the listed size is 100 bytes short, the writer must not count bytes beyond
          // it.
          ASSERT_LE(w.CompressedIn(), c.expected.packed) << "took bytes past the size";
        }
        // A short take means the writer refused the rest of the offered bytes.
        if (taken < n) break;
      }
      ASSERT_EQ(w.GetState(), c.state) << "after " << offered << " bytes";
      // On TooLong, Commit is not called; the temporary must already have been removed.
      if (c.state == EntryWriter::State::TooLong) {
        EXPECT_FALSE(Exists("t.dat.~part")) << "the temporary stays until the writer goes";
      } else {
        EXPECT_EQ(w.Commit(), c.replaced ? EntryWriter::Outcome::Replaced : EntryWriter::Outcome::Mismatch);
      }
      EXPECT_EQ(Read("t.dat"), c.replaced ? plain : "old");
      EXPECT_FALSE(Exists("t.dat.~part"));
    }
  }
}
}  // namespace
