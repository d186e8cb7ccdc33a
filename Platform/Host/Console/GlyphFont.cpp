// The platform's glyph font protocol, built from the font generator's blob.
#include "ConsoleInternal.h"

#include "../../../Tools/FontGenerator/GlyphFontBlob.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Host {

namespace {
// Turns a font blob into an installed protocol in two stages. The offsets, sizes and glyph count
// the blob states are checked against its real length first; then the blob is copied into pool and
// the protocol's two pointers are set to places inside that copy. A failed check throws from here
// before anything is allocated. ReadGlyphFontBlob reads a file into the form InstallGlyphFont
// takes.
[[noreturn]] void Bad(const std::string &Why) { throw std::runtime_error("glyph font blob: " + Why); }
}  // namespace

GlyphFontInstall InstallGlyphFont(DxeCore &Core, const std::vector<uint8_t> &Blob) {
  QX_GLYPH_FONT_BLOB_HEADER H;
  if (Blob.size() < sizeof(H)) Bad("shorter than its header");
  std::memcpy(&H, Blob.data(), sizeof(H));
  if (H.Signature != QX_GLYPH_FONT_BLOB_SIGNATURE) Bad("bad signature");
  if (H.Size != Blob.size()) Bad("size field disagrees with the blob");
  // The offset is compared first so the unsigned subtraction cannot wrap: offset 120 in a blob of
  // 100 fails at once, where 100 - 120 would look like ample room.
  if (H.FontHeaderOffset > H.Size || H.Size - H.FontHeaderOffset < sizeof(QX_GLYPH_FONT_BLOB_METRICS))
    Bad("font header outside the blob");
  // Walk the glyph list to its terminating record, every record inside the blob.
  uint32_t Off = H.GlyphListOffset, Count = 0;
  for (;;) {
    if (Off > H.Size || H.Size - Off < sizeof(QX_GLYPH_FONT_BLOB_GLYPH)) Bad("glyph list runs past the blob");
    QX_GLYPH_FONT_BLOB_GLYPH G;
    std::memcpy(&G, Blob.data() + Off, sizeof(G));
    if (G.Code == 0) break;
    const uint32_t Size = QxGlyphRecordSize(&G);
    // The check above covers a record's fixed part alone; its full size is known once that part
    // has been read.
    if (H.Size - Off < Size) Bad("glyph bitmap runs past the blob");
    Off += Size;
    ++Count;
  }
  if (Count != H.GlyphCount) Bad("glyph count disagrees with the list");

  // The copy and the protocol live in the arena (boot-services data), as a
  // platform driver's would.
  VOID *Copy = nullptr, *Proto = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, Blob.size(), &Copy) != EFI_SUCCESS ||
      Core.AllocatePool(EfiBootServicesData, sizeof(GLYPH_FONT_PROTOCOL), &Proto) != EFI_SUCCESS)
    throw std::bad_alloc();
  std::memcpy(Copy, Blob.data(), Blob.size());
  auto *P = static_cast<GLYPH_FONT_PROTOCOL *>(Proto);
  // Both pointers lead into the pool copy, so the caller may drop Blob afterwards, but the copy
  // has to live as long as the protocol.
  P->Glyphs = reinterpret_cast<GLYPH_RECORD *>(static_cast<UINT8 *>(Copy) + H.GlyphListOffset);
  P->Header = reinterpret_cast<GLYPH_FONT_HEADER *>(static_cast<UINT8 *>(Copy) + H.FontHeaderOffset);
  EFI_HANDLE Handle = nullptr;
  if (Core.InstallProtocolInterface(&Handle, &gGlyphFontProtocolGuid, EFI_NATIVE_INTERFACE, P) != EFI_SUCCESS)
    throw std::runtime_error("glyph font: install failed");
  return {Handle, P, Count};
}

std::vector<uint8_t> ReadGlyphFontBlob(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + File.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

}  // namespace Host
