// Writes the launcher's embedded resources: the image pack and the settings
// record. The build uses it for the defaults; operators use the same formats
// through their builder tool.
#include <cstdio>
#include <cstring>
#include <string>
#include "Platform/Platform.h"
#include "Units/Skin/Pngpack.h"
#include "Units/Shell/Settings.h"
#include "Vcl/Graphics.h"

namespace {
int Usage() {
  std::fprintf(stderr,
               "usage: packtool pack OUT ID=PNG [ID=PNG ...]\n"
               "       packtool settings OUT reserved=T url=T shortcut=T noShortcut=T spare=T start=T\n");
  return 2;
}

int Pack(int argc, char** argv) {
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> pictures;
  for (int i = 3; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) return Usage();
    const int id = std::stoi(std::string(argv[i], static_cast<size_t>(eq - argv[i])));
    auto bytes = Platform::ReadWholeFile(Utf8ToUnicode(eq + 1));
    TPngImage check;  // refuse anything the launcher could not decode
    check.LoadFromBytes(bytes.data(), bytes.size());
    pictures.emplace_back(id, std::move(bytes));
  }
  if (pictures.empty()) return Usage();
  auto pack = WritePngPack(pictures);
  Platform::WriteWholeFile(Utf8ToUnicode(argv[2]), pack.data(), pack.size());
  return 0;
}

// Fields are named so that an empty one is still an argument of its own.
int WriteSettings(int argc, char** argv) {
  static const char* const names[6] = {"reserved", "url", "shortcut", "noShortcut", "spare", "start"};
  if (argc != 9) return Usage();
  std::array<UnicodeString, 6> fields;
  for (int i = 0; i < 6; ++i) {
    const std::string arg = argv[3 + i], prefix = std::string(names[i]) + "=";
    if (arg.rfind(prefix, 0) != 0) return Usage();
    fields[static_cast<size_t>(i)] = Utf8ToUnicode(arg.substr(prefix.size()));
  }
  auto record = WriteSettingsRecord(fields);
  Platform::WriteWholeFile(Utf8ToUnicode(argv[2]), record.data(), record.size());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  try {
    if (std::strcmp(argv[1], "pack") == 0) return Pack(argc, argv);
    if (std::strcmp(argv[1], "settings") == 0) return WriteSettings(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "packtool: %s\n", e.what());
    return 1;
  }
  return Usage();
}
