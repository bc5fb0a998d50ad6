// Client file records and the local state file data.dat.
#pragma once
#include "Vcl/SysUtils.h"

// data.dat lies in the game program's folder: the launcher's folder, then
// the folder part of the start path (up to its last backslash or colon).
UnicodeString StateFilePath(const UnicodeString& startPath);
// The first 8 bytes as a little-endian double; missing bytes count as zero.
// Throws the platform's file-open error when the file cannot be opened.
double ReadStateFile(const UnicodeString& path);
void WriteStateFile(const UnicodeString& path, double lastUpdate);
