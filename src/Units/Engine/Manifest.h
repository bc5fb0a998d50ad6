// Reading files.xml: the self entry and the ordered set of client files.
#pragma once
#include "Units/Engine/ClientPath.h"
#include "Units/Engine/file_utils.h"
#include "Vcl/Classes.h"

// Reads the manifest from the stream's position. False when the document
// was refused (the user has seen why; address, where it came from, is
// named when the document is no file list at all); a bad hash or timestamp
// throws.
bool LoadManifest(TMemoryStream& manifestBody, FileSet& files, File& self,
                  const std::string& address = std::string());

// The manifest's bytes as the XML parser gets them: decoded by their
// byte-order mark (else the ANSI code page), split into lines, each line
// converted to UTF-8 and ended with LF.
std::string ManifestText(TMemoryStream& manifestBody);
// A timestamp attribute: hexadecimal digits whose 64 bits are a double.
double ParseTimestamp(const std::string& text);
