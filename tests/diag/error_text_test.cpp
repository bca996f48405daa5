// Result code texts: the fixed rows, the name rows, the default, and that no code falls through.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "diag/diag.h"

namespace {

// What ErrorText gives for a code it has no row for. DirectDrawSentences also checks against it,
// so a row dropped from the table shows up there as this sentence coming back.
constexpr const char* kDefault = "Unrecognized error value.";

// A code and its symbolic name. The name plays opposite parts in the tests: for the Direct3D and
// Retained Mode tables it is the expected text (one exception in each), while for the DirectDraw
// table it is the text that must not come back.
struct Key {
  // Unsigned, because the codes have their top bit set: 0x88760005 does not fit an int32_t, and a
  // braced initialiser would reject it as a narrowing conversion.
  uint32_t code;
  // For DirectDraw keys it also labels failures, through the SCOPED_TRACE in DirectDrawSentences.
  const char* name;
};

// Turns a code as written in the tables into the signed value passed to ErrorText. The bits stay
// the same and only the reading changes: 0x88760005 becomes -2005532667.
int32_t Code(uint32_t code) { return static_cast<int32_t>(code); }

// Every code the table must know, by group, with the platform's symbolic names.
constexpr Key kDirectDrawKeys[] = {
    {0x80004001u, "DDERR_UNSUPPORTED"},
    {0x80004005u, "DDERR_GENERIC"},
    {0x8007000Eu, "DDERR_OUTOFMEMORY"},
    {0x80070057u, "DDERR_INVALIDPARAMS"},
    {0x88760005u, "DDERR_ALREADYINITIALIZED"},
    {0x8876000Au, "DDERR_CANNOTATTACHSURFACE"},
    {0x88760014u, "DDERR_CANNOTDETACHSURFACE"},
    {0x88760028u, "DDERR_CURRENTLYNOTAVAIL"},
    {0x88760037u, "DDERR_EXCEPTION"},
    {0x8876005Au, "DDERR_HEIGHTALIGN"},
    {0x8876005Fu, "DDERR_INCOMPATIBLEPRIMARY"},
    {0x88760064u, "DDERR_INVALIDCAPS"},
    {0x8876006Eu, "DDERR_INVALIDCLIPLIST"},
    {0x88760078u, "DDERR_INVALIDMODE"},
    {0x88760082u, "DDERR_INVALIDOBJECT"},
    {0x88760091u, "DDERR_INVALIDPIXELFORMAT"},
    {0x88760096u, "DDERR_INVALIDRECT"},
    {0x887600A0u, "DDERR_LOCKEDSURFACES"},
    {0x887600AAu, "DDERR_NO3D"},
    {0x887600B4u, "DDERR_NOALPHAHW"},
    {0x887600CDu, "DDERR_NOCLIPLIST"},
    {0x887600D2u, "DDERR_NOCOLORCONVHW"},
    {0x887600D4u, "DDERR_NOCOOPERATIVELEVELSET"},
    {0x887600D7u, "DDERR_NOCOLORKEY"},
    {0x887600DCu, "DDERR_NOCOLORKEYHW"},
    {0x887600E1u, "DDERR_NOEXCLUSIVEMODE"},
    {0x887600E6u, "DDERR_NOFLIPHW"},
    {0x887600F0u, "DDERR_NOGDI"},
    {0x887600FAu, "DDERR_NOMIRRORHW"},
    {0x887600FFu, "DDERR_NOTFOUND"},
    {0x88760104u, "DDERR_NOOVERLAYHW"},
    {0x88760118u, "DDERR_NORASTEROPHW"},
    {0x88760122u, "DDERR_NOROTATIONHW"},
    {0x88760136u, "DDERR_NOSTRETCHHW"},
    {0x8876013Cu, "DDERR_NOT4BITCOLOR"},
    {0x8876013Du, "DDERR_NOT4BITCOLORINDEX"},
    {0x88760140u, "DDERR_NOT8BITCOLOR"},
    {0x8876014Au, "DDERR_NOTEXTUREHW"},
    {0x8876014Fu, "DDERR_NOVSYNCHW"},
    {0x88760154u, "DDERR_NOZBUFFERHW"},
    {0x8876015Eu, "DDERR_NOZOVERLAYHW"},
    {0x88760168u, "DDERR_OUTOFCAPS"},
    {0x8876017Cu, "DDERR_OUTOFVIDEOMEMORY"},
    {0x8876017Eu, "DDERR_OVERLAYCANTCLIP"},
    {0x88760180u, "DDERR_OVERLAYCOLORKEYONLYONEACTIVE"},
    {0x88760183u, "DDERR_PALETTEBUSY"},
    {0x88760190u, "DDERR_COLORKEYNOTSET"},
    {0x8876019Au, "DDERR_SURFACEALREADYATTACHED"},
    {0x887601A4u, "DDERR_SURFACEALREADYDEPENDENT"},
    {0x887601AEu, "DDERR_SURFACEBUSY"},
    {0x887601B8u, "DDERR_SURFACEISOBSCURED"},
    {0x887601C2u, "DDERR_SURFACELOST"},
    {0x887601CCu, "DDERR_SURFACENOTATTACHED"},
    {0x887601D6u, "DDERR_TOOBIGHEIGHT"},
    {0x887601E0u, "DDERR_TOOBIGSIZE"},
    {0x887601EAu, "DDERR_TOOBIGWIDTH"},
    {0x887601FEu, "DDERR_UNSUPPORTEDFORMAT"},
    {0x88760208u, "DDERR_UNSUPPORTEDMASK"},
    {0x88760219u, "DDERR_VERTICALBLANKINPROGRESS"},
    {0x8876021Cu, "DDERR_WASSTILLDRAWING"},
    {0x88760230u, "DDERR_XALIGN"},
    {0x88760231u, "DDERR_INVALIDDIRECTDRAWGUID"},
    {0x88760232u, "DDERR_DIRECTDRAWALREADYCREATED"},
    {0x88760233u, "DDERR_NODIRECTDRAWHW"},
    {0x88760234u, "DDERR_PRIMARYSURFACEALREADYEXISTS"},
    {0x88760235u, "DDERR_NOEMULATION"},
    {0x88760236u, "DDERR_REGIONTOOSMALL"},
    {0x88760237u, "DDERR_CLIPPERISUSINGHWND"},
    {0x88760238u, "DDERR_NOCLIPPERATTACHED"},
    {0x88760239u, "DDERR_NOHWND"},
    {0x8876023Au, "DDERR_HWNDSUBCLASSED"},
    {0x8876023Bu, "DDERR_HWNDALREADYSET"},
    {0x8876023Cu, "DDERR_NOPALETTEATTACHED"},
    {0x8876023Du, "DDERR_NOPALETTEHW"},
    {0x8876023Eu, "DDERR_BLTFASTCANTCLIP"},
    {0x8876023Fu, "DDERR_NOBLTHW"},
    {0x88760240u, "DDERR_NODDROPSHW"},
    {0x88760241u, "DDERR_OVERLAYNOTVISIBLE"},
    {0x88760242u, "DDERR_NOOVERLAYDEST"},
    {0x88760243u, "DDERR_INVALIDPOSITION"},
    {0x88760244u, "DDERR_NOTAOVERLAYSURFACE"},
    {0x88760245u, "DDERR_EXCLUSIVEMODEALREADYSET"},
    {0x88760246u, "DDERR_NOTFLIPPABLE"},
    {0x88760247u, "DDERR_CANTDUPLICATE"},
    {0x88760248u, "DDERR_NOTLOCKED"},
    {0x88760249u, "DDERR_CANTCREATEDC"},
    {0x8876024Au, "DDERR_NODC"},
    {0x8876024Bu, "DDERR_WRONGMODE"},
    {0x8876024Cu, "DDERR_IMPLICITLYCREATED"},
    {0x8876024Du, "DDERR_NOTPALETTIZED"},
};

// Ascending from 0x887602BC to 0x887602EE, with gaps. EverythingElseIsUnrecognized probes the
// codes just outside both ends (0x887602BB, 0x887602EF) and two inside gaps (0x887602BE,
// 0x887602D6), so a row added here for one of those must leave that list.
constexpr Key kDirect3DKeys[] = {
    {0x887602BCu, "D3DERR_BADMAJORVERSION"},
    {0x887602BDu, "D3DERR_BADMINORVERSION"},
    {0x887602C6u, "D3DERR_EXECUTE_CREATE_FAILED"},
    {0x887602C7u, "D3DERR_EXECUTE_DESTROY_FAILED"},
    {0x887602C8u, "D3DERR_EXECUTE_LOCK_FAILED"},
    {0x887602C9u, "D3DERR_EXECUTE_UNLOCK_FAILED"},
    {0x887602CAu, "D3DERR_EXECUTE_LOCKED"},
    {0x887602CBu, "D3DERR_EXECUTE_NOT_LOCKED"},
    {0x887602CCu, "D3DERR_EXECUTE_FAILED"},
    {0x887602CDu, "D3DERR_EXECUTE_CLIPPED_FAILED"},
    {0x887602D0u, "D3DERR_TEXTURE_NO_SUPPORT"},
    {0x887602D1u, "D3DERR_TEXTURE_CREATE_FAILED"},
    {0x887602D2u, "D3DERR_TEXTURE_DESTROY_FAILED"},
    {0x887602D3u, "D3DERR_TEXTURE_LOCK_FAILED"},
    {0x887602D4u, "D3DERR_TEXTURE_UNLOCK_FAILED"},
    {0x887602D5u, "D3DERR_TEXTURE_LOAD_FAILED"},
    {0x887602D7u, "D3DERR_TEXTURE_LOCKED"},
    {0x887602D8u, "D3DERR_TEXTURE_NOT_LOCKED"},
    {0x887602DAu, "D3DERR_MATRIX_CREATE_FAILED"},
    {0x887602DBu, "D3DERR_MATRIX_DESTROY_FAILED"},
    {0x887602DCu, "D3DERR_MATRIX_SETDATA_FAILED"},
    {0x887602DEu, "D3DERR_SETVIEWPORTDATA_FAILED"},
    {0x887602E4u, "D3DERR_MATERIAL_CREATE_FAILED"},
    {0x887602E5u, "D3DERR_MATERIAL_DESTROY_FAILED"},
    {0x887602E6u, "D3DERR_MATERIAL_SETDATA_FAILED"},
    {0x887602EEu, "D3DERR_LIGHT_SET_FAILED"},
};

// One unbroken run of 13 codes, 0x8876030D to 0x88760319. The neighbours on both sides, 0x8876030C
// and 0x8876031A, are expected to be unrecognized.
constexpr Key kRetainedKeys[] = {
    {0x8876030Du, "D3DRMERR_BADOBJECT"},
    {0x8876030Eu, "D3DRMERR_BADTYPE"},
    {0x8876030Fu, "D3DRMERR_BADALLOC"},
    {0x88760310u, "D3DRMERR_FACEUSED"},
    {0x88760311u, "D3DRMERR_NOTFOUND"},
    {0x88760312u, "D3DRMERR_NOTDONEYET"},
    {0x88760313u, "D3DRMERR_FILENOTFOUND"},
    {0x88760314u, "D3DRMERR_BADFILE"},
    {0x88760315u, "D3DRMERR_BADDEVICE"},
    {0x88760316u, "D3DRMERR_BADVALUE"},
    {0x88760317u, "D3DRMERR_BADMAJORVERSION"},
    {0x88760318u, "D3DRMERR_BADMINORVERSION"},
    {0x88760319u, "D3DRMERR_UNABLETOEXECUTE"},
};

// Pins whole texts byte for byte, so spelling, double spaces and a missing full stop all count. It
// is also where the two codes that NameRowsGiveTheirNames skips, 0x887602D7 and 0x88760313, get
// their expected text; dropping either row here would leave that text unchecked.
TEST(ErrorText, FixedTexts) {
  struct Row {
    uint32_t code;
    const char* text;
  };
  // Apart from 0, every code here is also in one of the three key tables. The long texts are
  // adjacent literals that the compiler joins, so the space before a closing quote belongs to the
  // text.
  const Row rows[] = {
      {0x00000000u, "No error."},
      {0x80004001u, "Action not supported."},
      {0x80004005u, "Generic failure."},
      {0x8007000Eu, "DirectDraw does not have enough memory to perform the operation."},
      {0x8876017Cu, "DirectDraw does not have enough memory to perform the operation."},
      {0x80070057u, "One or more of the parameters passed to the function are incorrect."},
      {0x88760064u, "One or more of the caps bits passed to the callback are incorrect."},
      {0x88760082u, "DirectDraw received a pointer that was an invalid DIRECTDRAW object."},
      {0x88760091u, "The pixel format was invalid as specified."},
      {0x887600D4u, "Create function called without DirectDraw object method SetCooperativeLevel being called."},
      {0x887600D7u, "Surface doesn't currently have a color key"},
      {0x88760180u, "Can only have ony color key active at one time for overlays."},
      {0x887601AEu, "Access to this surface is being refused because the surface is already locked by another thread."},
      {0x887601C2u, "Access to this surface is being refused because the surface memory is gone. The "
                    "DirectDrawSurface object representing this surface should have Restore called on it."},
      {0x8876021Cu, "Informs DirectDraw that the previous Blt which is transfering information to or from this "
                    "Surface is incomplete."},
      {0x88760233u, "A hardware-only DirectDraw object creation was attempted but the driver did not support any "
                    "hardware."},
      {0x88760248u, "Surface was not locked.  An attempt to unlock a surface that was not locked at all, or by this "
                    "process, has been attempted."},
      {0x887602D7u, "D3DERR_TEXTURELOCKED"},
      {0x88760313u, "The file was not found."},
      {0x88760316u, "D3DRMERR_BADVALUE"},
      {0x88760319u, "D3DRMERR_UNABLETOEXECUTE"},
  };
  // EXPECT_STREQ compares characters, not addresses, and a mismatch does not stop the loop, so one
  // run reports every wrong row with its code in hex.
  for (const Row& row : rows) EXPECT_STREQ(ErrorText(Code(row.code)), row.text) << std::hex << row.code;
  // One text for two codes: the very same constant.
  EXPECT_EQ(ErrorText(Code(0x8007000Eu)), ErrorText(Code(0x8876017Cu)));
}

// Compares whole strings with the key tables, so a name that differs by one underscore fails. That
// is why 0x887602D7 is left out: its text is D3DERR_TEXTURELOCKED, while its key is
// D3DERR_TEXTURE_LOCKED.
TEST(ErrorText, NameRowsGiveTheirNames) {
  for (const Key& key : kDirect3DKeys) {
    if (key.code == 0x887602D7u) continue;  // the one Direct3D text unlike its name
    EXPECT_STREQ(ErrorText(Code(key.code)), key.name);
  }
  for (const Key& key : kRetainedKeys) {
    if (key.code == 0x88760313u) continue;  // the one Retained Mode sentence
    EXPECT_STREQ(ErrorText(Code(key.code)), key.name);
  }
}

// Each DirectDraw code has a sentence of its own: one plain ASCII sentence, never a name and never
// another code's text (but for the out-of-memory pair).
TEST(ErrorText, DirectDrawSentences) {
  // Texts met so far, kept across the whole loop so that each new one is compared with all those
  // before it.
  std::set<std::string> texts;
  for (const Key& key : kDirectDrawKeys) {
    SCOPED_TRACE(key.name);
    // Copied into a std::string so that the comparisons below go by content; two const char* would
    // be compared by address. ErrorText must not return null here, since a std::string cannot be
    // built from it.
    const std::string text = ErrorText(Code(key.code));
    EXPECT_NE(text, kDefault);
    EXPECT_NE(text, key.name);
    EXPECT_GE(text.size(), 10u);
    EXPECT_TRUE(text[0] >= 'A' && text[0] <= 'Z');
    // The text pinned for 0x887600D7 in FixedTexts, "Surface doesn't currently have a color key",
    // ends without a full stop.
    if (key.code != 0x887600D7u) {
      EXPECT_EQ(text.back(), '.');
    }
    // Holds whether char is signed or not: a byte such as 0xE9 is either negative and fails the
    // lower bound, or 233 and fails the upper one. Line breaks, tabs and DEL (0x7F) are refused
    // too.
    for (char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << text;
    // 0x8876017C shares its text with 0x8007000E, which goes into the set, so inserting it as well
    // would report a duplicate. Every other key must be new to the set: insert gives second ==
    // false when the text is already there, which also catches a key listed twice.
    if (key.code != 0x8876017Cu) {
      EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
    }
  }
  // 90 DirectDraw, 26 Direct3D and 13 Retained Mode keys, plus 1 for code 0, which stands in no
  // key table and is checked in FixedTexts. The sum counts the tables of this test, not the rows
  // behind ErrorText, so it catches a key lost from here; adding a key means raising the 130.
  EXPECT_EQ(std::size(kDirectDrawKeys) + std::size(kDirect3DKeys) + std::size(kRetainedKeys) + 1, 130u);
}

TEST(ErrorText, EverythingElseIsUnrecognized) {
  // Mostly near misses, chosen next to known codes: 0x88760006 follows 0x88760005, and 0x8876024E
  // follows the last DirectDraw key. The last two keep the low 16 bits of 0x88760005 but drop the
  // top bit or the whole upper half, so a lookup that ignored those bits would wrongly find a row.
  const uint32_t others[] = {
      1u, 0xFFFFFFFFu, 0x887602D6u,  // 0x887602D6: the Direct3D gap between 0x887602D5 and 0x887602D7
      0x80004002u, 0x88760000u, 0x88760006u, 0x8876024Eu, 0x887602BBu, 0x887602BEu, 0x887602EFu,
      0x8876030Cu, 0x8876031Au, 0x08760005u, 0x00000005u,
  };
  for (uint32_t code : others) EXPECT_STREQ(ErrorText(Code(code)), kDefault) << std::hex << code;
}

}  // namespace
