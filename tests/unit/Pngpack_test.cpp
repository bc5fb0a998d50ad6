/*
 * Loads picture packs that the tests register as resources with Platform::SetTestRcData, built
 * with WritePngPack or SealPngPack. TPngPack reads its index of id and offset entries backwards
 * from the end of the body and stops at the entry whose offset is 0. Any damage ends the process
 * with code 1, which the tests see as a ProcessExit exception. GetImage throws when an id is
 * missing and passes decoder errors on. ReadPngPack, used by the builder tool, turns the same
 * damaged input into an empty list.
 */
#include "TestSupport.h"
#include "Units/Skin/Pngpack.h"

namespace {
class PngpackTest : public LauncherTest {
protected:
  static std::vector<std::pair<int32_t, std::vector<uint8_t>>> Pictures(std::initializer_list<std::pair<int, int>> ids) {
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> out;
    for (auto [id, seed] : ids) out.emplace_back(id, PngBytes(PatternPng(5 + seed, 3 + seed, seed)));
    return out;
  }
  // Returns the exit code the pack load ended with, or -1 when the pack loaded. Every call uses
  // resource id 7.
  int LoadExitCode(const std::vector<uint8_t>& resource) {
    Platform::SetTestRcData(7, resource);
    try {
      TPngPack pack(7);
    } catch (const ProcessExit& e) {
      return e.code;
    }
    return -1;
  }
};

TEST_F(PngpackTest, SinglePictureHasOneEntryAtOffsetZero) {
  Platform::SetTestRcData(1, WritePngPack(Pictures({{-1, 2}})));
  TPngPack pack(1);
  ASSERT_EQ(pack.Index().size(), 1u);
  EXPECT_EQ(pack.Index()[0].offset, 0u);
  TPngImage img;
  pack.GetImage(-1, img);
  EXPECT_EQ(img, PatternPng(7, 5, 2));
}

TEST_F(PngpackTest, IndexIsReadBackwardsAndTheLaterDuplicateWins) {
  Platform::SetTestRcData(1, WritePngPack(Pictures({{10, 0}, {20, 1}, {10, 2}, {30, 3}})));
  TPngPack pack(1);
  ASSERT_EQ(pack.Index().size(), 4u);
  // Written order is 10, 20, 10, 30. Read backwards, 30 comes first and the first-written 10, at
  // offset 0, comes last.
  EXPECT_EQ(pack.Index()[0].id, 30);
  EXPECT_EQ(pack.Index()[3].id, 10);
  EXPECT_EQ(pack.Index()[3].offset, 0u);
  TPngImage img;
  pack.GetImage(10, img);
  // Seed 2 gives 7 x 5, so the 10 that was written second is the one returned.
  EXPECT_EQ(img, PatternPng(7, 5, 2)) << "the entry stored later in the body wins";
  pack.GetImage(20, img);
  EXPECT_EQ(img, PatternPng(6, 4, 1));
}

TEST_F(PngpackTest, LoadTwiceRebuildsAndNullNameKeepsTheLoadedPack) {
  Platform::SetTestRcData(1, WritePngPack(Pictures({{1, 0}, {2, 1}})));
  TPngPack pack;
  EXPECT_TRUE(pack.Index().empty());
  pack.Load(1);
  pack.Load(1);
  // Two entries and not four, so Load drops the old index before it reads.
  EXPECT_EQ(pack.Index().size(), 2u);
  pack.Load(ResourceName{});
  EXPECT_EQ(pack.Index().size(), 2u);
  TPngImage img;
  EXPECT_NO_THROW(pack.GetImage(2, img));
}

TEST_F(PngpackTest, MissingIdThrowsAndThePackStaysUsable) {
  Platform::SetTestRcData(1, WritePngPack(Pictures({{5, 0}})));
  TPngPack pack(1);
  TPngImage img;
  try {
    pack.GetImage(42, img);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"No such image!");
  }
  pack.GetImage(5, img);
  EXPECT_EQ(img.Width(), 5);
  // A default-constructed pack has an empty index and throws for every id.
  TPngPack empty;
  EXPECT_THROW(empty.GetImage(5, img), Exception);
}

TEST_F(PngpackTest, NamedResourcesAreFoundWithoutRegardToCase) {
  Platform::SetTestRcData(u"Skin", WritePngPack(Pictures({{3, 0}})));
  TPngPack pack(UnicodeString(u"SKIN"));
  EXPECT_EQ(pack.Index().size(), 1u);
}

std::vector<uint8_t> EntryBytes(TEntry e) {
  const auto* p = reinterpret_cast<const uint8_t*>(&e);
  return {p, p + sizeof e};
}

TEST_F(PngpackTest, DamagedPacksEndTheProcessWithCodeOne) {
  const auto good = WritePngPack(Pictures({{1, 0}, {2, 1}}));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  // One flipped bit at the start, the middle, near the end and in the last byte; every one of them
  // must be refused.
  for (size_t at : {size_t{0}, good.size() / 2, good.size() - 25, good.size() - 1}) {
    auto bad = good;
    bad[at] ^= 0x01;
    cases.emplace_back("byte " + std::to_string(at) + " changed", bad);
  }
  cases.emplace_back("empty", std::vector<uint8_t>{});
  cases.emplace_back("31 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 31));
  // Correctly signed, but no index entry has offset 0: the walk must stop at
  // the start of the body instead of reading before it.
  auto noZero = EntryBytes({1, 0, 12});
  auto second = EntryBytes({2, 0, 24});
  noZero.insert(noZero.end(), second.begin(), second.end());
  cases.emplace_back("no entry at offset 0", SealPngPack(noZero));
  cases.emplace_back("signed but shorter than one entry", SealPngPack({1, 2, 3}));

  // The builder tool reads packs with the same reader: it refuses them too.
  for (auto& [what, bytes] : cases) {
    EXPECT_EQ(LoadExitCode(bytes), 1) << what;
    EXPECT_TRUE(ReadPngPack(bytes).empty()) << what;
  }
  // The undamaged pack loads, so each refusal above comes from its damage.
  EXPECT_EQ(LoadExitCode(good), -1);
  try {
    // No resource is registered under 12345.
    TPngPack pack(12345);
    FAIL() << "a missing pack was accepted";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.code, 1);
  }
}

TEST_F(PngpackTest, EntriesBeforeTheOffsetZeroEntryAreNeverRead) {
  // Body: a picture, a stray entry, then the index proper whose first entry
  // has offset 0. The walk ends there and never reaches the stray entry.
  auto body = PngBytes(PatternPng(4, 4, 1));
  auto stray = EntryBytes({77, 0, 3});
  auto first = EntryBytes({5, 0, 0});
  body.insert(body.end(), stray.begin(), stray.end());
  body.insert(body.end(), first.begin(), first.end());
  Platform::SetTestRcData(1, SealPngPack(body));
  TPngPack pack(1);
  ASSERT_EQ(pack.Index().size(), 1u);
  EXPECT_EQ(pack.Index()[0].id, 5);
  TPngImage img;
  pack.GetImage(5, img);
  EXPECT_EQ(img, PatternPng(4, 4, 1));
  EXPECT_THROW(pack.GetImage(77, img), Exception);
}

TEST_F(PngpackTest, DataThatIsNotAPngReportsTheDecoderError) {
  auto body = std::vector<uint8_t>{'n', 'o', 't', ' ', 'p', 'n', 'g'};
  auto entry = EntryBytes({8, 0, 0});
  body.insert(body.end(), entry.begin(), entry.end());
  Platform::SetTestRcData(1, SealPngPack(body));
  TPngPack pack(1);
  TPngImage img;
  // The pack loads without checking that the body is a PNG; the decoder's EPngError surfaces only
  // when the picture is asked for.
  EXPECT_THROW(pack.GetImage(8, img), EPngError);
}
}  // namespace

namespace {
TEST(PngpackReadTest, ReadingAPackGivesBackItsPicturesInOrder) {
  const auto pictures = std::vector<std::pair<int32_t, std::vector<uint8_t>>>{
      {-1, PngBytes(PatternPng(9, 4, 1))}, {54, PngBytes(PatternPng(3, 3, 2))}, {154, PngBytes(PatternPng(5, 6, 3))}};
  // The round trip keeps the order, and negative ids too.
  EXPECT_EQ(ReadPngPack(WritePngPack(pictures)), pictures);
  auto damaged = WritePngPack(pictures);
  damaged[10] ^= 1;
  EXPECT_TRUE(ReadPngPack(damaged).empty());
  EXPECT_TRUE(ReadPngPack({1, 2, 3}).empty());
}
}  // namespace
