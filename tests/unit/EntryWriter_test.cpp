// Writing one entry without a server: decode, hash, verify, replace.
#include <bzlib.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "TestServer.h"
#include "TestSupport.h"
#include "Units/Engine/EntryWriter.h"

namespace {
std::string Hex(const Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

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
  for (auto [text, hex] : vectors) EXPECT_EQ(Hex(DigestOf(text)), hex) << '"' << text << '"';
  // Fed in pieces, the same.
  Md5 pieces;
  for (char c : std::string("message digest")) pieces.Update(&c, 1);
  EXPECT_EQ(Hex(pieces.Final()), "f96b697d7cb7938d525a2f31aaf161d0");
}

class EntryWriterTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    folder = Narrow(TempFolder());
  }
  UnicodeString Path(const std::string& name) const { return Utf8ToUnicode(folder + name); }
  std::string Read(const std::string& name) const {
    std::ifstream in(folder + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(folder + name, std::ios::binary) << text;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(folder + name); }
  std::string folder;
};

TEST_F(EntryWriterTest, TheTargetChangesOnlyAtCommitWhateverTheChunks) {
  std::string oneBlock, twoBlocks;
  for (int i = 0; i < 30000; ++i) oneBlock += "line " + std::to_string(i) + "\n";
  for (int i = 0; i < 130000; ++i) twoBlocks += std::to_string(i * 7919) + "\n";
  DecodePool threads(2);
  for (DecodePool* pool : {static_cast<DecodePool*>(nullptr), &threads}) {
    // Blocks are decoded on the pool: let there be more than one.
    const std::string& plain = pool ? twoBlocks : oneBlock;
    const std::string packed = Bzip2(plain);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, packed.size()}) {
      SCOPED_TRACE(testing::Message() << (pool ? "on the pool" : "on this thread") << ", chunks of " << chunk);
      Write("file.dat", "old bytes");
      EntryWriter w(Path("file.dat"), DigestOf(plain), pool);
      ASSERT_EQ(w.GetState(), EntryWriter::State::Decoding);
      for (size_t at = 0; at < packed.size(); at += chunk) {
        const size_t n = std::min(chunk, packed.size() - at);
        ASSERT_EQ(w.Feed(packed.data() + at, n), n);
        if (at + n < packed.size()) {
          ASSERT_EQ(w.GetState(), EntryWriter::State::Decoding);
          if (at % 65536 < chunk || at + n + chunk >= packed.size()) {  // now and then, and just before the end
            ASSERT_EQ(Read("file.dat"), "old bytes") << "the target changed before the stream ended";
          }
        }
      }
      ASSERT_EQ(w.GetState(), EntryWriter::State::Ended);
      EXPECT_EQ(w.CompressedIn(), static_cast<int64_t>(packed.size()));
      EXPECT_TRUE(Exists("file.dat.~part"));
      EXPECT_EQ(w.Commit(), EntryWriter::Outcome::Replaced);
      EXPECT_TRUE(Read("file.dat") == plain);
      EXPECT_FALSE(Exists("file.dat.~part"));
    }
  }
}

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
        EXPECT_FALSE(Exists("t.dat.~part"));
      }
      EXPECT_EQ(Read("t.dat"), "old");
    }

    // A digest that does not match: the old bytes stay.
    {
      EntryWriter w(Path("t.dat"), DigestOf("something else"), pool);
      w.Feed(packed.data(), packed.size());
      EXPECT_EQ(w.Commit(), EntryWriter::Outcome::Mismatch);
    }
    EXPECT_EQ(Read("t.dat"), "old");
    EXPECT_FALSE(Exists("t.dat.~part"));

    // Cut short and dropped: nothing changes, the temporary goes.
    {
      EntryWriter w(Path("t.dat"), DigestOf(plain), pool);
      w.Feed(packed.data(), packed.size() - 10);
      EXPECT_EQ(w.Finish(), EntryWriter::State::Decoding) << "only incomplete, not damaged";
      EXPECT_TRUE(Exists("t.dat.~part"));
    }
    EXPECT_EQ(Read("t.dat"), "old");
    EXPECT_FALSE(Exists("t.dat.~part"));

    // No folder to write into.
    EntryWriter nowhere(Path("missing-folder/t.dat"), DigestOf(""), pool);
    EXPECT_EQ(nowhere.GetState(), EntryWriter::State::CannotCreate);
    EXPECT_NE(nowhere.ErrorNumber(), 0u);
  }
}

TEST_F(EntryWriterTest, AnEmptyFileIsAStreamToo) {
  const std::string packed = Bzip2("");
  EntryWriter w(Path("empty.txt"), DigestOf(""));
  EXPECT_EQ(w.Feed(packed.data(), packed.size()), packed.size());
  ASSERT_EQ(w.GetState(), EntryWriter::State::Ended);
  EXPECT_EQ(w.Commit(), EntryWriter::Outcome::Replaced);
  EXPECT_TRUE(Exists("empty.txt"));
  EXPECT_EQ(Read("empty.txt"), "");
}
}  // namespace
