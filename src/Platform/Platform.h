// Operating-system services behind one narrow facade. Portable code calls
// only these; Platform_win.cpp and Platform_posix.cpp implement them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "Platform/SysUtils.h"

namespace Platform {

// The launcher's executable and its folder (with a trailing separator).
UnicodeString ExePath();
UnicodeString ExeFolder();
// The folder part of a path: everything up to and including its last
// backslash, slash or colon; empty when it has none.
UnicodeString FolderPart(const UnicodeString& path);

// Resources of the executable. Ids are integers; names are compared without
// regard to case. Tests may install resources of their own, which then take
// precedence over the module's (natively they are the only ones).
using Bytes = std::vector<uint8_t>;
std::optional<Bytes> LoadRcData(int id);
std::optional<Bytes> LoadRcData(const UnicodeString& name);
// A string-table text; empty when the id has none.
UnicodeString LoadStr(int id);

void SetTestRcData(int id, Bytes data);
void SetTestRcData(const UnicodeString& name, Bytes data);
void SetTestString(int id, const UnicodeString& text);
void ClearTestResources();
// Natively there is no module path; tests may choose one.
void SetTestExePath(const UnicodeString& path);

// Files. Paths use backslashes on Windows; natively both separators work.
bool FileExists(const UnicodeString& path);
// Reads at most maxBytes from the start of the file; throws EFOpenError when
// it cannot be opened.
Bytes ReadFileHead(const UnicodeString& path, size_t maxBytes);
Bytes ReadWholeFile(const UnicodeString& path);
// Creates or truncates; throws EFCreateError when it cannot.
void WriteWholeFile(const UnicodeString& path, const void* data, size_t size);

// The one message box of the program. Flags use the Windows values.
constexpr unsigned mbOK = 0x0;
constexpr unsigned mbIconError = 0x10;
constexpr unsigned mbIconQuestion = 0x20;
constexpr unsigned mbIconWarning = 0x30;
constexpr unsigned mbIconInformation = 0x40;
constexpr int idOK = 1;
using MessageBoxHook =
    std::function<int(const UnicodeString& text, const UnicodeString& caption, unsigned flags)>;
int ShowMessageBox(const UnicodeString& text, const UnicodeString& caption, unsigned flags);
// Installs a hook that takes every box instead of the system (tests); an
// empty hook restores the system's boxes.
void SetMessageBoxHook(MessageBoxHook hook);

// Ends the process with the code. A test may install a hook that takes the
// exit instead; it must not return, so it throws an ExitRequest, which the
// application's exception handlers let pass untouched.
struct ExitRequest {
  int code;
};
[[noreturn]] void ExitProcess(int code);
void SetExitHook(std::function<void(int code)> hook);

// The shell's services. Tests may take them over with a hook that records
// what would have been started or opened.
using ActionHook = std::function<void(const char* action, const UnicodeString& argument)>;
void SetActionHook(ActionHook hook);
// True when a module with that path is loaded into this process.
bool ModuleLoaded(const UnicodeString& path);
// Starts a program with the command line, shown normally or hidden, without
// waiting. The result is not reported.
void StartProgram(const UnicodeString& commandLine, bool hidden = false);
// This process's id.
unsigned long ProcessId();
// Opens a document or address with the shell's "open" verb.
void ShellOpen(const UnicodeString& address, void* ownerWindow);

// Adds a TrueType font from memory, private to this process.
bool AddPrivateFont(const Bytes& font);

// The user's own desktop folder (not created when missing); empty when unknown.
UnicodeString DesktopFolder();
void SetTestDesktopFolder(const UnicodeString& path);
enum class LinkResult { Saved, SaveFailed, IconFailed };
// Writes a shell link; an existing file is overwritten.
LinkResult WriteShellLink(const UnicodeString& linkPath, const UnicodeString& target,
                          const UnicodeString& workingDir, const UnicodeString& description);

// Text in the system's ANSI code page (natively Latin-1).
UnicodeString AnsiToUnicode(std::string_view bytes);
std::string UnicodeToAnsi(const UnicodeString& text);
// <0, 0, >0 like a comparison of the two texts without regard to case, by
// the user's locale (natively: case folded by code unit).
int CompareTextIgnoreCase(const UnicodeString& a, const UnicodeString& b);

// The last error of a file operation of this thread, as the system numbers it.
unsigned long LastErrorNumber();

// A file opened for streaming reads or writes; closed with the object.
class File {
public:
  enum class Mode { Read, Write };
  // Read: shared for reading, writing and deleting. Write: always created
  // (truncated), shared for reading (and writing with shareWrite).
  File(const UnicodeString& path, Mode mode, bool shareWrite = false);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool IsOpen() const { return handle_ != nullptr; }
  // Bytes read, 0 at the end, -1 on an error.
  long long Read(void* buffer, size_t size);
  // Bytes written, -1 on an error.
  long long Write(const void* data, size_t size);
  void Close();
private:
  void* handle_ = nullptr;
};

// A new file written under a temporary name and put in place by one rename,
// so that nobody ever sees its target partly written. Until Commit the
// temporary goes with the object; on Windows also when the process ends or
// is killed, since the system deletes it when its last handle closes.
class TempFile {
public:
  enum class Life {
    Fresh,     // created or truncated; gone with the object or the process
    Kept,      // created or truncated; outlives a killed process (a download a later run may resume)
    Continue,  // a kept file opened again, cut to keepBytes and written on from there
  };
  explicit TempFile(const UnicodeString& path, Life life = Life::Fresh, int64_t keepBytes = 0);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool IsOpen() const { return handle_ != nullptr; }
  // Bytes written, -1 on an error.
  long long Write(const void* data, size_t size);
  // Replaces target (or creates it) with the temporary's bytes in one
  // rename. False when that fails (LastErrorNumber tells why; a target in
  // use by another program is the usual reason); the temporary is removed
  // then.
  bool Commit(const UnicodeString& target);
  // Closes a kept file and leaves it where it is.
  void Keep();

private:
  void Discard();
  UnicodeString path_;
  void* handle_ = nullptr;
  bool marked_ = false;  // the system deletes it when its handle closes
};

// Makes the folder the process's working folder.
bool SetCurrentFolder(const UnicodeString& path);

bool DirectoryExists(const UnicodeString& path);
bool MakeDirectory(const UnicodeString& path);
// Creates the folder and every missing parent.
bool ForceDirectories(const UnicodeString& path);
bool RemoveFile(const UnicodeString& path);

// Logical processors of the machine (at least 1).
unsigned ProcessorCount();
// The Windows version (major, minor); natively that of Windows 7.
std::pair<int, int> SystemVersion();

}  // namespace Platform
