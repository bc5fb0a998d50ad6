// The streams of a batch answer decoded on several threads: every entry
// gets exactly its own bytes, settled in order, however the answer is split
// into chunks and wherever a chance end marker sits.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include "TestServer.h"
#include "TestSupport.h"
#include "Units/Engine/Bz2Blocks.h"
#include "Units/Engine/StreamLanes.h"

namespace {
// An alphabet spelled from the bits of bz2::kEndMagic; the texts drawn from it are the ones marked
// below as carrying chance markers.
const std::string kFalseEnd = AlphabetSpelling(bz2::kEndMagic);

class StreamLanesTest : public LauncherTest {
protected:
  void SetUp() override {
    LauncherTest::SetUp();
    // Each test gets a fresh folder ending in a separator, so file names are appended to it
    // directly.
    folder = Narrow(TempFolder());
  }
  // The whole contents of a file in the test's folder, read as bytes.
  std::string Read(const std::string& name) const {
    std::ifstream in(folder + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  struct Run {
    std::vector<std::string> states;  // per settled stream: "ok", "mismatch", or the failure
    bool extra = false;               // bytes past the last entry's stream
  };

  // Chunks of the answer through the lanes, streams settled in order and
  // committed when whole; stops at the first failure.
  Run Receive(DecodePool& pool, const std::vector<std::string>& plains, const std::string& answer,
              const std::vector<size_t>& chunks, size_t maxLanes, size_t maxBytes, bool finish = true) {
    Run run;
    // The target callback gives ordinal N the file fN and the MD5 of plains[N] as its expected
    // digest. It declines ordinals past the last plain, so a stream beyond them has no target.
    StreamLanes lanes(
        pool,
        [&](size_t ordinal, StreamLanes::Target& t) {
          if (ordinal >= plains.size()) return false;
          t.path = Utf8ToUnicode(folder + "f" + std::to_string(ordinal));
          t.expected = DigestOf(plains[ordinal]);
          return true;
        },
        maxLanes, maxBytes);
    bool failed = false;
    auto settle = [&](StreamLanes::Settled& s) {
      // Streams must settle in ordinal order: the Nth call is for ordinal N, which is also the
      // index its state takes in run.states.
      EXPECT_EQ(s.ordinal, run.states.size()) << "settled out of order";
      switch (s.writer->GetState()) {
        case EntryWriter::State::Ended:
          // A whole stream counts as ok only when Commit reports the file replaced; any other
          // outcome is recorded as a mismatch.
          run.states.push_back(s.writer->Commit() == EntryWriter::Outcome::Replaced ? "ok" : "mismatch");
          return true;
        case EntryWriter::State::NotBzip2:
          // The text as far as it has arrived, from its first byte.
          run.states.push_back(!s.head.empty() && answer.compare(s.start, s.head.size(), s.head) == 0 ? "not bzip2" : "text lost");
          break;
        case EntryWriter::State::Damaged: run.states.push_back("damaged"); break;
        // A stream still decoding when settled has either stalled or been cut short, as the
        // Settled record tells.
        case EntryWriter::State::Decoding: run.states.push_back(s.stalled ? "stalled" : "cut"); break;
        default: run.states.push_back("write"); break;
      }
      // Returning false asks the lanes to stop settling, and failed ends the feeding loop after
      // this chunk.
      failed = true;
      return false;
    };
    // The shipped loop, as a batch transfer runs it.
    size_t at = 0;
    for (size_t i = 0; at < answer.size() && !failed; ++i) {
      // Chunk sizes cycle through the list, and the last chunk is clipped to what is left. With
      // {5, 1, 7} and 15 bytes, the chunks are 5, 1, 7, 2.
      const size_t length = std::min(chunks[i % chunks.size()], answer.size() - at);
      size_t taken = 0;
      const StreamLanes::Fed fed = lanes.Receive(answer.data() + at, length, settle, taken);
      at += length;
      // Bytes beyond the last wanted stream end the run as a failure with extra set.
      if (fed == StreamLanes::Fed::PastLast) run.extra = failed = true;
    }
    // With finish false the answer is dropped: streams not settled during Receive are left
    // unsettled, as when the connection breaks.
    if (!failed && finish) lanes.SettleRest(settle);
    return run;
  }

  std::string folder;
};

// Forty entries cycle through five kinds: random text, an empty text, random text on the marker
// alphabet, a long run of one byte, and a single byte. One large entry follows them.
TEST_F(StreamLanesTest, EveryEntryGetsItsOwnBytesWhateverTheChunks) {
  std::vector<std::string> plains;
  for (int i = 0; i < 40; ++i) {
    switch (i % 5) {
      case 0: plains.push_back(RandomText(static_cast<size_t>(500 + 97 * i), static_cast<uint32_t>(i))); break;
      case 1: plains.push_back(""); break;
      case 2: plains.push_back(RandomText(30000 + 1000 * static_cast<size_t>(i), static_cast<uint32_t>(i), kFalseEnd)); break;
      case 3: plains.push_back(std::string(100000, 'r')); break;
      default: plains.push_back("x"); break;
    }
  }
  plains.push_back(RandomText(1000000, 99, kFalseEnd));  // several blocks, a chance marker in each
  std::string answer;
  for (const std::string& p : plains) answer += Bzip2(p);
  struct Limits {
    size_t lanes, bytes;
  };
  for (unsigned threads : {1u, 3u}) {
    DecodePool pool(threads);
    // Each pair is passed as maxLanes and maxBytes: a tight pair of 2 and 1, and a loose pair of
    // 64 and 1 GiB.
    for (Limits limits : {Limits{2, 1}, Limits{64, size_t{1} << 30}}) {
      // Chunks of one byte, a mixed cycle, 4 KiB, and one chunk larger than the whole answer.
      for (const auto& chunks : std::vector<std::vector<size_t>>{{1}, {5, 1, 7}, {4096}, {1u << 30}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << limits.lanes << " lanes, first chunk "
                                        << chunks[0]);
        const Run run = Receive(pool, plains, answer, chunks, limits.lanes, limits.bytes);
        ASSERT_EQ(run.states.size(), plains.size());
        for (size_t i = 0; i < plains.size(); ++i) {
          EXPECT_EQ(run.states[i], "ok") << i;
          EXPECT_TRUE(Read("f" + std::to_string(i)) == plains[i]) << i;
          // Files are removed after each combination, so the next one starts from an empty folder.
          std::filesystem::remove(folder + "f" + std::to_string(i));
        }
      }
    }
  }
}

TEST_F(StreamLanesTest, FailuresSettleInOrderAndLeaveLaterEntriesAlone) {
  const std::vector<std::string> plains = {RandomText(20000, 1), RandomText(30000, 2, kFalseEnd), RandomText(40000, 3)};
  std::vector<std::string> packed;
  for (const std::string& p : plains) packed.push_back(Bzip2(p));
  std::string damaged = packed[1];
  // Flips one bit in the middle of the second stream, which the case below expects to be reported
  // as damaged.
  damaged[damaged.size() / 2] ^= 0x08;
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> states;
    bool extra;
    bool finish;
  };
  // The last case stops feeding without SettleRest, so only a prefix of its states is checked.
  const Case cases[] = {
      {"a server's text", "Missing*a\\b.txt.bz2", {"not bzip2"}, false, true},
      {"the second stream damaged", packed[0] + damaged + packed[2], {"ok", "damaged"}, false, true},
      {"a text after the first stream", packed[0] + "<html>busy</html>", {"ok", "not bzip2"}, false, true},
      {"the answer cut in the second stream", packed[0] + packed[1].substr(0, 5000), {"ok", "cut"}, false, true},
      {"bytes after the last stream", packed[0] + packed[1] + packed[2] + "more", {"ok", "ok", "ok"}, true, true},
      {"dropped while the answer arrives", packed[0] + packed[1].substr(0, 5000), {"ok"}, false, false},
  };
  DecodePool pool(2);
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{3}, size_t{1} << 30}) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunks of " << chunk);
      // Outputs of the previous case are removed, so the file count below reflects this run alone.
      for (int i = 0; i < 3; ++i) std::filesystem::remove(folder + "f" + std::to_string(i));
      const Run run = Receive(pool, plains, c.answer, {chunk}, 8, size_t{1} << 30, c.finish);
      if (c.finish) {
        EXPECT_EQ(run.states, c.states);
      } else {  // what settled before the answer broke off, if anything
        EXPECT_LE(run.states.size(), c.states.size());
      }
      EXPECT_EQ(run.extra, c.extra);
      // Only what was settled as whole is there; nothing else, no temporary.
      size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(e.path().string().find(".~part"), std::string::npos) << e.path();
      }
      EXPECT_EQ(files, static_cast<size_t>(std::count(run.states.begin(), run.states.end(), "ok")));
    }
  }
}
}  // namespace
