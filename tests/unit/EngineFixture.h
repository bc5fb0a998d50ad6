// A client folder, a server and the controls of a run, for tests that drive
// whole update runs.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include "TestServer.h"
#include "TestSupport.h"
#include "Units/Engine/DownloaderThread.h"
#include "Units/Engine/RecordingView.h"
#include "Vcl/Forms.h"

struct ServedFile {
  std::string path;  // with backslashes, as the manifest names it
  std::string content;
  std::string element = "normal";
  std::string extra;  // more attributes, e.g. once="once"
  long long size = -1;  // the manifest's size; -1: the real .bz2 size
  std::string timestamp = "3FF0000000000000";
  std::string hash;  // empty: the content's
};

class EngineTest : public LauncherTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // Serves files.xml made of these entries (and an optional self element)
  // plus their .bz2 forms, singly and through the batch endpoint.
  void Publish(const std::vector<ServedFile>& files, const std::string& selfElement = std::string());
  std::string ManifestXml(const std::vector<ServedFile>& files, const std::string& selfElement) const;
  // The attributes newer publishers write: length and sha256 on every
  // entry (the self element is the caller's), and these on the root.
  bool newForm = false;
  std::string rootAttributes;
  // Runs one update to its end, keeping the UI side going meanwhile.
  void RunUpdate(bool fullCheck = false, const std::string& address = std::string());
  std::unique_ptr<TDownloaderThread> MakeRun(bool fullCheck, const std::string& address);
  void Pump(TThread& t);
  std::string ReadClient(const std::string& relative) const;
  void WriteClient(const std::string& relative, const std::string& content) const;
  bool ClientHas(const std::string& relative) const;

  UnicodeString folder;
  std::filesystem::path oldCwd;
  TestServer server;
  std::map<std::string, std::string> bz2;  // backslash path + ".bz2" -> bytes
  std::string manifest;
  std::unique_ptr<TApplication> app;
  RecordingView view;  // the window's side of every run
  double lastUpdate = 0.0;
  // Short waits: no test waits for the real time-outs and pauses.
  TransferLimits limits{2000, 2, 3, 10};
  TransportFactory transport;  // empty: libcurl
  unsigned decodeThreads = 0;  // 0: one per processor
  std::vector<std::string> actions;
  std::vector<PublicKey> publicKeys;  // the run's: with any, lists must be signed
};
