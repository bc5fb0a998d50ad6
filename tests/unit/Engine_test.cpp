// Whole update runs against a server on 127.0.0.1.
#include <cstring>
#include <map>
#include "EngineFixture.h"
#include "Units/Engine/Manifest.h"

namespace {
const std::string kBig(300000, 'x');

TEST_F(EngineTest, AFreshClientGetsEveryFileAndTheNewestTimestamp) {
  // The font entry's declared size of 9437185 marks it as large. It is therefore requested alone,
  // by URL, with its space sent as %20, before the other three go in one batch POST.
  Publish({{"game.exe", "MZ game", "critical"},
           {"data\\maps\\world.bin", Pattern(200000, 1), "normal", "", -1, "4000000000000000"},
           {"data\\Font Data.dat", "font", "normal", "", 9437185},  // large: fetched alone
           {"readme.txt", "hello"}});
  RunUpdate();
  EXPECT_EQ(ReadClient("game.exe"), "MZ game");
  EXPECT_EQ(ReadClient("data/maps/world.bin"), Pattern(200000, 1));
  EXPECT_EQ(ReadClient("data/Font Data.dat"), "font");
  EXPECT_EQ(ReadClient("readme.txt"), "hello");
  // Any message box shown during the run is reported as a failure, with its caption and text.
  for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /files.xml");
  EXPECT_EQ(requests[1], "GET /data/Font%20Data.dat.bz2") << "the large entry alone, first";
  EXPECT_EQ(requests[2], "POST /download.php") << "the rest in one batch";
  // The run fetched and verified every entry, so lastUpdate takes the newest manifest timestamp,
  // which is world.bin's.
  EXPECT_EQ(lastUpdate, 2.0);
  double stored;
  const std::string dat = ReadClient("data.dat");
  ASSERT_EQ(dat.size(), 8u);
  // data.dat holds the raw 8-byte double, which is copied out and compared with the value the
  // thread reported.
  std::memcpy(&stored, dat.data(), 8);
  EXPECT_EQ(stored, 2.0);
  EXPECT_EQ(view.statusId, 6);
  EXPECT_EQ(view.status, u"Download complete, You may start the game");
  EXPECT_TRUE(view.buttonsEnabled);
  // After completion both total-bar values read 1, and the taskbar returns to NoProgress after
  // having shown Normal progress.
  EXPECT_EQ(view.total.position, 1);
  EXPECT_EQ(view.total.max, 1);
  EXPECT_FALSE(view.labelsVisible);
  EXPECT_EQ(view.taskbarStates.back(), TaskbarState::NoProgress);
  EXPECT_NE(std::find(view.taskbarStates.begin(), view.taskbarStates.end(), TaskbarState::Normal),
            view.taskbarStates.end());
}

TEST_F(EngineTest, ACurrentClientFetchesNothingAndStillRecordsTheManifest) {
  const std::vector<ServedFile> files = {{"a.txt", "alpha", "normal", "", -1, "4000000000000000"}, {"b.txt", "beta"}};
  Publish(files);
  WriteClient("a.txt", "alpha");
  WriteClient("b.txt", "beta");
  RunUpdate();
  // Only the manifest was requested, because hashing found both client files current.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(view.statusId, 7);
  EXPECT_EQ(view.status, u"All files are up to date, You may start the game");
  EXPECT_EQ(lastUpdate, 2.0) << "every entry was verified, so the manifest's newest mark holds";
}

TEST_F(EngineTest, QuickCheckTrustsOldEntriesAndHashesNewOnes) {
  Publish({{"old.txt", "new content", "normal", "", -1, "3FF0000000000000"},       // 1.0
           {"fresh.txt", "fresh", "normal", "", -1, "4008000000000000"},           // 3.0
           {"crit.txt", "critical!", "critical", "", -1, "3FF0000000000000"},      // 1.0 but critical
           {"once.cfg", "default settings", "normal", "once=\"once\"", -1, "4010000000000000"}});
  WriteClient("old.txt", "stale");
  WriteClient("fresh.txt", "outdated");
  WriteClient("crit.txt", "tampered");
  WriteClient("once.cfg", "the player's own settings");
  // With lastUpdate at 2.0, a quick check skips hashing old.txt (1.0) but hashes fresh.txt (3.0).
  // The critical entry is hashed despite its old timestamp, and the once entry keeps the player's
  // file.
  lastUpdate = 2.0;
  RunUpdate();
  EXPECT_EQ(ReadClient("old.txt"), "stale") << "timestamp not newer than the last update: trusted";
  EXPECT_EQ(ReadClient("fresh.txt"), "fresh");
  EXPECT_EQ(ReadClient("crit.txt"), "critical!");
  EXPECT_EQ(ReadClient("once.cfg"), "the player's own settings");
  EXPECT_EQ(lastUpdate, 3.0);

  RunUpdate(true);  // the full check hashes everything
  EXPECT_EQ(ReadClient("old.txt"), "new content");
  EXPECT_EQ(ReadClient("once.cfg"), "the player's own settings") << "a once file is never replaced";
}

TEST_F(EngineTest, ManifestFetchFailuresEndWithTheButtonsEnabled) {
  // Port 1 on the loopback address takes no connection here, so the manifest transfer itself
  // fails.
  RunUpdate(false, "http://127.0.0.1:1/");
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The box text is the manifest URL and a newline, followed by a non-empty reason.
  EXPECT_EQ(boxes[0].text.substr(0, 29), u"http://127.0.0.1:1/files.xml\n") << "the address and why";
  EXPECT_GT(boxes[0].text.size(), 29u);
  EXPECT_EQ(boxes[0].caption, u"Unable to download...");
  EXPECT_EQ(view.statusId, 3);
  EXPECT_EQ(view.status, u"Could not update files");
  EXPECT_TRUE(view.buttonsEnabled);
  // After the failure the file bar is left at 1 of 1.
  EXPECT_EQ(view.file.position, 1);
  EXPECT_EQ(view.file.max, 1);
}

TEST_F(EngineTest, ADroppedConnectionIsAFailure) {
  Publish({{"a.txt", Pattern(50000, 3)}, {"b.txt", "beta"}});
  server.SetHandler([this](const std::string&, const std::string& path, const std::string& body) {
    if (path == "/files.xml") return TestResponse{200, manifest};
    TestResponse r = BatchAnswer(body, bz2);
    // The batch answer is dropped halfway through its body, so the transfer ends early.
    r.dropAfter = static_cast<long long>(r.body.size() / 2);
    return r;
  });
  RunUpdate();
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, u"Unable to download...");
  EXPECT_EQ(lastExit, 0);
  // Without a completed download phase, data.dat is not written.
  EXPECT_FALSE(ClientHas("data.dat"));
  EXPECT_EQ(view.statusId, 3);
}

TEST_F(EngineTest, PathsLeavingTheClientFolderWriteNothing) {
  Publish({{"a.txt", "alpha"}, {"..\\outside.txt", "escaped"}});
  // The file is served anyway, so a request for it would succeed if the engine ever made one.
  bz2["..\\outside.txt.bz2"] = Bzip2("escaped");
  RunUpdate();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder) / ".." / "outside.txt"));
  EXPECT_FALSE(ClientHas("a.txt")) << "a refused manifest writes nothing at all";
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].caption, u"Error in XML file!");
  // Only the manifest was requested: the path check refuses the whole manifest before any download
  // starts.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(EngineTest, AnErrorPageGoesToTheParser) {
  // The handler answers every request with a 404 HTML page. Its body reaches the XML parser, which
  // reports the error instead of a download failure.
  manifest.clear();
  server.SetHandler([](const std::string&, const std::string&, const std::string&) {
    return TestResponse{404, "<html><body>Not found"};
  });
  RunUpdate();
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, u"Error in XML file!") << "no \"Unable to download...\" for an HTTP error";
  EXPECT_TRUE(view.status.empty());
  EXPECT_TRUE(view.buttonsEnabled);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(folder)),
                          std::filesystem::directory_iterator()),
            1) << "nothing but the launcher: a refused manifest writes nothing";
}

TEST_F(EngineTest, AManifestWithoutContentLengthStillLoads) {
  Publish({{"a.txt", "alpha"}});
  server.SetHandler([this](const std::string& method, const std::string& path, const std::string& body) {
    // The false third field serves the manifest without a Content-Length header.
    if (path == "/files.xml") return TestResponse{200, manifest, false};
    return BatchAnswer(body, bz2);
    (void)method;
  });
  RunUpdate();
  EXPECT_EQ(ReadClient("a.txt"), "alpha");
}

TEST_F(EngineTest, AnAddressWithoutTheFinalSlashEndsTheProcess) {
  try {
    // The address check runs when the thread object is built. A URL without a final slash shows
    // one box and throws ProcessExit with code 1 before Start.
    MakeRun(false, "http://127.0.0.1:8470");
    FAIL();
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Address is not ending with \"/\"! (Did you use Setsmith?)");
}

TEST_F(EngineTest, HashMismatchIsReportedAndTheRunFails) {
  // The seventh field replaces a.txt's hash with 32 zeros, which the content does not match.
  Publish({{"a.txt", "alpha", "normal", "", -1, "4000000000000000", std::string(32, '0')}, {"b.txt", "beta"}});
  RunUpdate();
  auto boxes = Boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0].text, u"Hashes mismatch!");
  EXPECT_EQ(boxes[0].caption, u"a.txt");
  EXPECT_EQ(ReadClient("b.txt"), "beta") << "the phase goes on with the other files";
  EXPECT_EQ(lastExit, 0) << "a failed download phase ends the program";
  EXPECT_FALSE(ClientHas("data.dat")) << "the state file is not raised";
  EXPECT_EQ(view.statusId, 3);
}

TEST_F(EngineTest, MissingFilesShowThePathAndTheCaseHint) {
  Publish({{"a.txt", "alpha"}, {"Data\\B.txt", "beta"}});
  // Without its .bz2, the batch answer cannot carry B.txt. The engine shows the path with the case
  // hint and does not ask for it again.
  bz2.erase("Data\\B.txt.bz2");
  RunUpdate();
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Data\\B.txt\nPath is case-sensitive - try to correct it.");
  EXPECT_EQ(boxes[0].caption, u"Unable to download...");
  EXPECT_EQ(lastExit, 0);
  EXPECT_EQ(server.Requests().size(), 2u) << "a \"Missing\" answer is not asked again";
}

TEST_F(EngineTest, AnAnswerCutShortIsNotTakenForComplete) {
  Publish({{"a.txt", "alpha"}, {"b.txt", Pattern(100000, 2)}, {"c.txt", "gamma"}});
  server.SetHandler([this](const std::string& method, const std::string& path, const std::string& body) {
    if (path == "/files.xml") return TestResponse{200, manifest};
    TestResponse r = BatchAnswer(body, bz2);
    // Cuts exactly c.txt's compressed bytes from the end of the batch, so a.txt and b.txt arrive
    // whole and c.txt's stream never starts.
    r.body.resize(r.body.size() - bz2["c.txt.bz2"].size());  // the last stream never comes
    (void)method;
    return r;
  });
  RunUpdate();
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, u"Unable to download...");
  EXPECT_EQ(boxes[0].text, u"c.txt\nThe server's answer ended before the file was complete.\n"
                            u"Path is case-sensitive - try to correct it.");
  // Five requests: the manifest, the batch, and three single retries for c.txt.
  EXPECT_EQ(server.Requests().size(), 5u) << "the waiting entry asked for three more times";
  EXPECT_EQ(lastExit, 0);
  EXPECT_EQ(ReadClient("b.txt"), Pattern(100000, 2)) << "the streams before the cut are whole";
}

TEST_F(EngineTest, AnEmptySingleFileAnswerFailsOnceInsteadOfLooping) {
  Publish({{"big.bin", "large", "normal", "", 9437185}});
  server.SetHandler([this](const std::string&, const std::string& path, const std::string&) {
    // Every file request gets an empty 200 body, which must count as incomplete rather than lead
    // to endless retries.
    return path == "/files.xml" ? TestResponse{200, manifest} : TestResponse{200, ""};
  });
  RunUpdate();
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"big.bin\nThe server's answer ended before the file was complete.");
  EXPECT_EQ(boxes[0].caption, u"Unable to download...");
  EXPECT_EQ(server.Requests().size(), 5u) << "one request and three retries, then it stops";
}

TEST_F(EngineTest, ServerTextInsteadOfALargeFile) {
  Publish({{"big.bin", "large", "normal", "", 9437185}});
  // With the entry gone from bz2, the single request gets the 404 page, and the box quotes that
  // page's text without its tags.
  bz2.erase("big.bin.bz2");
  RunUpdate();
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"big.bin\nThe server answered: Not found") << "a 404 is not asked again";
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(EngineTest, BatchesCloseOnceTheirSizesPassTheLimit) {
  std::vector<ServedFile> files;
  // Each declared size is 9437184, so none is fetched alone. Two entries sum to exactly 18874368,
  // which does not close a batch; the third passes it, leaving two entries for a second POST.
  for (int i = 0; i < 5; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "file " + std::to_string(i),
                                                "normal", "", 9437184});
  Publish(files);
  RunUpdate();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u) << "three entries pass 18874368, then the last two";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ReadClient("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(EngineTest, StreamsSplitAcrossChunksAndSharingChunksDecode) {
  // Many small entries make an answer whose stream ends fall anywhere in
  // the chunks libcurl delivers.
  std::vector<ServedFile> files;
  // Sizes grow by 997 bytes per entry, so the stream boundaries fall at varied offsets within the
  // chunks.
  for (int i = 0; i < 40; ++i) files.push_back({"s\\" + std::to_string(i) + ".dat", Pattern(3000 + 997 * i, i)});
  files.push_back({"big.dat", Pattern(3000000, 99)});  // decodes into many output blocks
  Publish(files);
  RunUpdate();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(ReadClient("s/" + std::to_string(i) + ".dat"), Pattern(3000 + 997 * i, i));
  EXPECT_EQ(ReadClient("big.dat"), Pattern(3000000, 99));
  EXPECT_TRUE(Boxes().empty());
}

// Answers the engine's requests from the published files without a
// network, handing each answer to the sink in chunks of one size.
class ChunkedTransport : public Transport {
public:
  ChunkedTransport(const std::string& base, const std::string& manifest, const std::map<std::string, std::string>& bz2,
                   size_t chunk)
      : base_(base), manifest_(manifest), bz2_(bz2), chunk_(chunk) {}
  // Builds the whole answer first: the batch body for a POST, the manifest for files.xml,
  // otherwise the stored .bz2 for the URL's path. It then feeds the answer to the sink chunk_
  // bytes at a time, and a false return from OnData stops delivery and reports Aborted.
  TransferResult Perform(const TransferRequest& request, TransferSink& sink) override {
    std::string body;
    if (request.postBody) {
      body = BatchAnswer(*request.postBody, bz2_).body;
    } else if (request.url == base_ + "files.xml") {
      body = manifest_;
    } else {
      std::string name = request.url.substr(base_.size());
      std::replace(name.begin(), name.end(), '/', '\\');
      body = bz2_.at(name);
    }
    TransferResult result;
    result.httpStatus = 200;
    result.kind = TransferResult::Ok;
    for (size_t at = 0; at < body.size(); at += chunk_)
      if (!sink.OnData(body.data() + at, std::min(chunk_, body.size() - at))) {
        result.kind = TransferResult::Aborted;
        break;
      }
    return result;
  }

private:
  std::string base_, manifest_;
  // Held by reference, so the fixture's bz2 map must outlive the transport.
  const std::map<std::string, std::string>& bz2_;
  size_t chunk_;
};

// Byte values whose presence, recorded after each block's header, spells
// this 48-bit pattern inside every block of data made only of them (with no
// run of four, whose count byte would be one more value).
std::string Spelled(uint64_t pattern, size_t n, uint32_t seed) {
  // Takes the three 16-bit slices of pattern, highest first; each set bit j, counted from the
  // slice's top bit, adds byte value 16*range+j. For example, bit 47 adds byte 0 and bit 32 adds
  // byte 15.
  std::string alphabet;
  for (int range = 0; range < 3; ++range)
    for (int j = 0; j < 16; ++j)
      if ((pattern >> (32 - 16 * range)) & (0x8000u >> j)) alphabet += static_cast<char>(16 * range + j);
  std::string s = Pattern(n, static_cast<int>(seed));
  for (size_t i = 0; i < n; ++i) {
    // Maps each pseudo-random byte onto the alphabet. A byte that would make four equal bytes in a
    // row is moved to the next alphabet value.
    s[i] = alphabet[static_cast<unsigned char>(s[i]) % alphabet.size()];
    if (i >= 3 && s[i] == s[i - 1] && s[i] == s[i - 2] && s[i] == s[i - 3])
      s[i] = alphabet[(alphabet.find(s[i]) + 1) % alphabet.size()];
  }
  return s;
}

TEST_F(EngineTest, EveryFileArrivesWholeOnOneOrSeveralThreadsInChunksOfAnySize) {
  // Large entries are decoded block by block on the decoding threads,
  // batched ones stream by stream; the bzip2 magics that occur inside
  // compressed data by chance, and the chunks the answers come in, change
  // nothing.
  std::vector<ServedFile> files = {
      {"big\\chance-block-magic.dat", Spelled(0x314159265359ull, 1500000, 1), "normal", "", 9437185},
      {"big\\long-runs.dat", std::string(5000000, '\0') + Pattern(1000000, 2), "normal", "", 9437186},
  };
  // Every third small entry uses Spelled data and the rest use plain patterns, with sizes growing
  // by index.
  for (int i = 0; i < 30; ++i)
    files.push_back({"small\\" + std::to_string(i) + ".dat",
                     i % 3 ? Pattern(1000 + 1500 * static_cast<size_t>(i), i)
                           : Spelled(0x177245385090ull, 20000 + 3000 * static_cast<size_t>(i), static_cast<uint32_t>(i))});
  Publish(files);
  // Four runs: one and three decode threads, each with 1021-byte and 65536-byte chunks. The client
  // folders, boxes and lastUpdate are reset so that every run fetches everything again.
  for (unsigned threads : {1u, 3u}) {
    for (size_t chunk : {size_t{1021}, size_t{65536}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, chunks of " << chunk);
      std::filesystem::remove_all(std::filesystem::path(folder) / "big");
      std::filesystem::remove_all(std::filesystem::path(folder) / "small");
      boxes.clear();
      lastUpdate = 0;
      decodeThreads = threads;
      // Ignores the limits and the stop callback, and returns a transport bound to the published
      // data; chunk is captured by value, so each factory keeps its own size.
      transport = [&, chunk](const TransferLimits&, std::function<bool()>) -> std::unique_ptr<Transport> {
        return std::make_unique<ChunkedTransport>(server.Base(), manifest, bz2, chunk);
      };
      RunUpdate();
      for (auto& b : Boxes()) ADD_FAILURE() << Narrow(b.caption) << ": " << Narrow(b.text);
      for (const ServedFile& f : files) {
        std::string path = f.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_TRUE(ReadClient(path) == f.content) << path;
      }
      // Every entry has the default timestamp, so a full fetch sets lastUpdate to 1.0.
      EXPECT_EQ(lastUpdate, 1.0);
    }
  }
}

TEST_F(EngineTest, LargeEntriesMoveToTheFrontInTheirOrder) {
  const int64_t M = 1048576;
  // The 20 MB and 30 MB entries, at positions 1 and 3, move to the front in their original order,
  // and the rest keep theirs, giving 20, 30, 3, 5, 0 in megabytes.
  std::vector<File> list(5);
  const int64_t sizes[] = {5 * M, 20 * M, 3 * M, 30 * M, 0};
  for (int i = 0; i < 5; ++i) {
    list[static_cast<size_t>(i)].size = sizes[i];
    list[static_cast<size_t>(i)].path = i < 4 ? UnicodeString(1, static_cast<char16_t>(u'a' + i)) : UnicodeString();
  }
  TDownloaderThread::LargeEntriesFirst(list);
  std::vector<int64_t> got;
  for (const File& f : list) got.push_back(f.size / M);
  EXPECT_EQ(got, (std::vector<int64_t>{20, 30, 3, 5, 0}));

  // A size exactly at the threshold is not large but one byte above it is, so only the second
  // entry moves forward.
  std::vector<File> edge(3);
  edge[0].size = SingleFileThreshold;
  edge[1].size = SingleFileThreshold + 1;
  TDownloaderThread::LargeEntriesFirst(edge);
  EXPECT_EQ(edge[0].size, SingleFileThreshold + 1) << "one byte above the threshold is large";
  EXPECT_EQ(edge[1].size, SingleFileThreshold);
}

TEST_F(EngineTest, SelfUpdateDownloadsTheNewVersionAndWritesTheBatchFile) {
  const std::string next = "the next launcher";
  bz2["launcher.exe.bz2"] = Bzip2(next);
  // The self element gives launcher.exe the MD5 of the next version and its compressed size; a
  // hash that differs from the running launcher starts the self-update.
  Publish({{"a.txt", "alpha"}}, "<self path=\"launcher.exe\" hash=\"" + Md5Hex(next) + "\" size=\"" +
                                    std::to_string(Bzip2(next).size()) + "\"/>\r\n");
  bz2["launcher.exe.bz2"] = Bzip2(next);
  RunUpdate();
  EXPECT_TRUE(Boxes().empty());
  // The new version is written beside the running one as launcher.exe.new.
  EXPECT_EQ(ReadClient("launcher.exe.new"), next);
  EXPECT_EQ(ReadClient("launcher.exe"), "the running launcher");
  EXPECT_FALSE(ClientHas("a.txt")) << "the run ends with the self-update";
  const std::string bat = ReadClient("update.bat");
  // Every program it runs outside the command processor is named by its
  // full path: the client folder is searched first for a bare name.
  const std::string system = "%SystemRoot%\\System32\\";
  // The script kills this process and pauses, then tries to delete launcher.exe up to 30 times
  // with a ping-timed pause between tries. It then renames the new file into place, starts it, and
  // deletes itself.
  const std::string expected = "@echo off\r\n" + system + "chcp.com 65001\r\n" + system + "taskkill.exe /PID " +
                               std::to_string(Platform::ProcessId()) + "\r\n" + system +
                               "PING.EXE 127.0.0.1 -n 3 > nul\r\nset tries=0\r\n:wait\r\ndel \"launcher.exe\"\r\n"
                               "if not exist \"launcher.exe\" goto replace\r\nset /a tries+=1\r\n"
                               "if %tries% geq 30 goto done\r\n" + system +
                               "PING.EXE 127.0.0.1 -n 2 > nul\r\ngoto wait\r\n:replace\r\n"
                               "ren \"launcher.exe.new\" \"launcher.exe\"\r\nstart \"\" \"launcher.exe\"\r\n"
                               ":done\r\ndel update.bat\r\n";
  EXPECT_EQ(bat, expected);
  ASSERT_EQ(actions.size(), 1u);
  // The script is launched through the platform action hook as start-hidden, with its full path
  // quoted.
  EXPECT_EQ(actions[0], "start-hidden \"" + Narrow(folder) + "update.bat\"");
  EXPECT_TRUE(view.ended) << "the window was asked to end the launcher";
  EXPECT_FALSE(view.buttonsEnabled) << "the buttons stay disabled while the process ends";
}

TEST_F(EngineTest, ACurrentUpdaterIsLeftAlone) {
  // The self hash matches the launcher.exe written in SetUp, so no update.bat is made and the
  // normal files are fetched.
  Publish({{"a.txt", "alpha"}}, "<self path=\"launcher.exe\" hash=\"" + Md5Hex("the running launcher") + "\"/>");
  RunUpdate();
  EXPECT_EQ(ReadClient("a.txt"), "alpha");
  EXPECT_FALSE(ClientHas("update.bat"));
}

TEST_F(EngineTest, ABadOrIncompleteNewVersionIsNeverStarted) {
  struct Case {
    const char* name;
    std::string served;
  };
  const std::string next = "the next launcher";
  // Three bad deliveries of the new version: wrong content, a compressed stream cut to 20 bytes,
  // and an empty body. None may leave launcher.exe.new or update.bat behind or start anything.
  for (const Case& c : {Case{"digest mismatch", Bzip2("something else")},
                        Case{"cut short", Bzip2(next).substr(0, 20)}, Case{"empty answer", ""}}) {
    boxes.clear();
    actions.clear();
    // Published inside the loop, so each case starts from a fresh manifest before its
    // launcher.exe.bz2 is replaced.
    Publish({{"a.txt", "alpha"}}, "<self path=\"launcher.exe\" hash=\"" + Md5Hex(next) + "\" size=\"40\"/>");
    bz2["launcher.exe.bz2"] = c.served;
    RunUpdate();
    EXPECT_FALSE(ClientHas("launcher.exe.new")) << c.name;
    EXPECT_FALSE(ClientHas("update.bat")) << c.name;
    EXPECT_TRUE(actions.empty()) << c.name;
    EXPECT_FALSE(Boxes().empty()) << c.name;
    EXPECT_EQ(view.statusId, 3) << c.name;
    EXPECT_TRUE(view.buttonsEnabled) << c.name << ": the run went to its end steps";
  }
}

TEST_F(EngineTest, ARenamedUpdaterIsReplacedUnderTheManifestsName) {
  const std::string next = "the next launcher";
  // The self element names a file other than the running launcher.exe. The new version is written
  // directly under that name, so the script deletes launcher.exe, renames nothing and starts the
  // manifest's name.
  Publish({}, "<self path=\"Vantorra.exe\" hash=\"" + Md5Hex(next) + "\" size=\"40\"/>");
  bz2["Vantorra.exe.bz2"] = Bzip2(next);
  RunUpdate();
  EXPECT_EQ(ReadClient("Vantorra.exe"), next);
  const std::string bat = ReadClient("update.bat");
  EXPECT_NE(bat.find("del \"launcher.exe\"\r\n"), std::string::npos);
  EXPECT_EQ(bat.find("ren "), std::string::npos);
  EXPECT_NE(bat.find("start \"\" \"Vantorra.exe\"\r\n"), std::string::npos);
}

TEST_F(EngineTest, StopRequestBeforeTheCheckFetchesNothing) {
  Publish({{"a.txt", "alpha"}});
  auto run = MakeRun(false, std::string());
  run->Start();
  // Terminate comes right after Start, so the stop takes effect no later than the manifest
  // transfer: no file is fetched and no box is shown.
  run->Terminate();
  Pump(*run);
  EXPECT_FALSE(ClientHas("a.txt"));
  EXPECT_LE(server.Requests().size(), 1u) << "at most the manifest, whose transfer the request cuts short";
  EXPECT_TRUE(Boxes().empty());
}
}  // namespace
