// Replacing the running updater: the new version is downloaded next to it
// as "<name>.new", and update.bat swaps the files once this process is gone.
#include <algorithm>
#include "Units/Engine/CheckPhase.h"
#include "Units/Engine/DownloaderThread.h"

namespace {
std::string BatchLine(const UnicodeString& text) { return Platform::UnicodeToAnsi(text) + "\r\n"; }

UnicodeString BatchName(const UnicodeString& name) {
  UnicodeString out;
  for (char16_t c : name) {
    out += c;
    if (c == u'%') out += u'%';
  }
  return out;
}
}  // namespace

int TDownloaderThread::SelfUpdate(const File& self) {
  ContentDigest digest;
  // Without our own digest nothing can be compared; replacing the updater
  // blindly would be worse than keeping it.
  if (!HashFile(Platform::ExePath(), Kind(), digest)) return 0;
  if (digest == self.Wanted(Kind())) return 0;

  display_.SetStatus(-4, self.path);
  Flush();
  std::vector<File> list = {self, File()};
  bytesTotal_ = self.size;

  UnicodeString name = self.path;
  std::replace(name.begin(), name.end(), u'\\', u'/');
  const std::string url =
      Platform::UnicodeToAnsi(settings_.address) + EscapeUrl(Platform::UnicodeToAnsi(name + u".bz2"));
  lastSample_ = Counter();
  EntryReceiver receiver(list, *transport_, Pool(), *this, Kind(), exeName_);
  const bool received = Request(receiver, [&] { return receiver.Receive(TransferRequest{url}, 0, false); }, false);
  // Downloaded code runs only when it is whole and its digest matches:
  // anything else never reached its name, and the running updater stays.
  if (!received || receiver.Mismatches() != 0) {
    if (received) {
      ShowStatus(3);
      Flush();
    }
    return -1;
  }
  transport_.reset();

  // The old updater must be gone before its file can be replaced. A fixed
  // pause is not always enough (a slow exit, a scanner holding the file),
  // and starting the old file again would download the update anew for
  // ever: wait until the delete has worked, for a while, and start nothing
  // if it never does. Names are quoted; "%" is doubled so that the command
  // processor takes it literally. The script runs elevated in the client
  // folder, where the command processor would look for a program named
  // without its path first: the system's own are named by their full path.
  const UnicodeString folder = Platform::ExeFolder();
  const UnicodeString newFile = self.path + u".new";
  const UnicodeString running = u"\"" + BatchName(exeName_) + u"\"";
  const UnicodeString system = u"%SystemRoot%\\System32\\";
  std::string script =
      BatchLine(u"@echo off") + BatchLine(system + u"chcp.com 65001") +
      BatchLine(system + u"taskkill.exe /PID " + IntToStr(static_cast<long long>(Platform::ProcessId()))) +
      BatchLine(system + u"PING.EXE 127.0.0.1 -n 3 > nul") + BatchLine(u"set tries=0") + BatchLine(u":wait") +
      "del \"" + ToUtf8(BatchName(exeName_)) + "\"\r\n" + BatchLine(u"if not exist " + running + u" goto replace") +
      BatchLine(u"set /a tries+=1") + BatchLine(u"if %tries% geq 30 goto done") +
      BatchLine(system + u"PING.EXE 127.0.0.1 -n 2 > nul") + BatchLine(u"goto wait") + BatchLine(u":replace");
  if (Platform::FileExists(folder + newFile))
    script += BatchLine(u"ren \"" + BatchName(newFile) + u"\" \"" + BatchName(self.path) + u"\"");
  script += BatchLine(u"start \"\" \"" + BatchName(self.path) + u"\"") + BatchLine(u":done") +
            BatchLine(u"del update.bat");
  const UnicodeString batch = folder + u"update.bat";
  Platform::WriteWholeFile(batch, script.data(), script.size());
  // Quoted: the folder may hold spaces.
  Platform::StartProgram(u"\"" + batch + u"\"", true);
  Synchronize([this] { settings_.view->EndApplication(); });
  return 1;
}
