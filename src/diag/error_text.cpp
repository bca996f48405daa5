// Result code texts. An exact-match switch: the compiler rejects a code listed twice, and no code is
// masked or decomposed, so neighbouring codes of the same family never share a row by accident.
#include <cstdint>

#include "diag/diag.h"

namespace {

// Shared by two codes, 0x8007000E and 0x8876017C, so the wording stays the same for both. A caller
// who must tell system memory from video memory has to look at the code, as the text cannot show
// the difference.
constexpr const char* g_outOfMemoryText = "DirectDraw does not have enough memory to perform the operation.";

}  // namespace

// Maps the whole 32-bit value to a string literal. Literals live as long as the module is loaded
// and nothing is allocated or kept between calls, so the function can run on several threads at
// once. A caller that needs the text after the module is unloaded must copy it.
const char* ErrorText(int32_t code) {
  // Failure codes have the top bit set and are negative as int32_t, while the labels are unsigned.
  // The cast wraps modulo 2^32, so -2147467259 becomes 0x80004005 and meets its label. Without it
  // the labels above 0x7FFFFFFF would not fit the switch type and would be rejected as narrowing.
  switch (static_cast<uint32_t>(code)) {
    // Zero alone gets this text. Other non-negative codes, which COM also counts as success, are
    // not treated as such: 1 ends at the default.
    case 0x00000000u: return "No error.";

    // DirectDraw: the four general codes it shares with COM, then its own.
    case 0x80004001u: return "Action not supported.";  // DDERR_UNSUPPORTED
    case 0x80004005u: return "Generic failure.";  // DDERR_GENERIC
    // This is the general COM out-of-memory code, so the text names DirectDraw even when some
    // other COM call returned it.
    case 0x8007000Eu: return g_outOfMemoryText;  // DDERR_OUTOFMEMORY
    // The facility here is 7, Win32, and the low word is a Win32 error number: 0x57 is 87, the
    // invalid parameter error.
    case 0x80070057u: return "One or more of the parameters passed to the function are incorrect.";  // DDERR_INVALIDPARAMS
    // From here on each label is 0x88760000 plus a small number that the DirectX headers write in
    // decimal: 0x0005 is 5, and the next two, 0x000A and 0x0014, are 10 and 20. Convert the low
    // word when checking a row against a header. Numbers in this stretch are spaced apart, so a
    // mistyped digit usually still compiles and sends the real code to the default.
    case 0x88760005u: return "The object has already been initialized.";  // DDERR_ALREADYINITIALIZED
    case 0x8876000Au: return "The surface cannot be attached to the requested surface.";  // DDERR_CANNOTATTACHSURFACE
    case 0x88760014u: return "The surface cannot be detached from the requested surface.";  // DDERR_CANNOTDETACHSURFACE
    case 0x88760028u: return "The requested support is not available at this time.";  // DDERR_CURRENTLYNOTAVAIL
    case 0x88760037u: return "An exception occurred while the operation was being carried out.";  // DDERR_EXCEPTION
    case 0x8876005Au: return "The height of the rectangle is not a multiple of the required alignment.";  // DDERR_HEIGHTALIGN
    case 0x8876005Fu: return "The requested surface does not match the existing primary surface.";  // DDERR_INCOMPATIBLEPRIMARY
    case 0x88760064u: return "One or more of the caps bits passed to the callback are incorrect.";  // DDERR_INVALIDCAPS
    case 0x8876006Eu: return "The clip list given is not valid.";  // DDERR_INVALIDCLIPLIST
    case 0x88760078u: return "The requested display mode is not supported.";  // DDERR_INVALIDMODE
    case 0x88760082u: return "DirectDraw received a pointer that was an invalid DIRECTDRAW object.";  // DDERR_INVALIDOBJECT
    case 0x88760091u: return "The pixel format was invalid as specified.";  // DDERR_INVALIDPIXELFORMAT
    case 0x88760096u: return "The rectangle given is not valid.";  // DDERR_INVALIDRECT
    // Locking has several codes: this one, 160, concerns locked surfaces blocking an operation,
    // 0x887601AE (430) a surface held by another thread, and 0x88760248 (584) an unlock without a
    // lock.
    case 0x887600A0u: return "The operation cannot proceed while one or more surfaces are locked.";  // DDERR_LOCKEDSURFACES
    case 0x887600AAu: return "No three-dimensional hardware or emulation is present.";  // DDERR_NO3D
    case 0x887600B4u: return "Alpha blending hardware is not present or not available.";  // DDERR_NOALPHAHW
    case 0x887600CDu: return "No clip list is available.";  // DDERR_NOCLIPLIST
    case 0x887600D2u: return "Color conversion hardware is not present or not available.";  // DDERR_NOCOLORCONVHW
    case 0x887600D4u: return "Create function called without DirectDraw object method SetCooperativeLevel being called.";  // DDERR_NOCOOPERATIVELEVELSET
    // Close to 0x88760190 (400) but not the same: here, 215, the surface carries no color key,
    // there no source key was set for the operation.
    case 0x887600D7u: return "Surface doesn't currently have a color key";  // DDERR_NOCOLORKEY
    case 0x887600DCu: return "Color key hardware is not present or not available.";  // DDERR_NOCOLORKEYHW
    case 0x887600E1u: return "The operation needs exclusive mode, which has not been set.";  // DDERR_NOEXCLUSIVEMODE
    case 0x887600E6u: return "The hardware cannot flip visible surfaces.";  // DDERR_NOFLIPHW
    case 0x887600F0u: return "No GDI is present.";  // DDERR_NOGDI
    case 0x887600FAu: return "Mirroring hardware is not present or not available.";  // DDERR_NOMIRRORHW
    // Number 255. Retained Mode has a not-found code of its own, 0x88760311 (785), which returns
    // its symbolic name instead of a sentence.
    case 0x887600FFu: return "The requested item was not found.";  // DDERR_NOTFOUND
    case 0x88760104u: return "Overlay hardware is not present or not available.";  // DDERR_NOOVERLAYHW
    // Number 280. A second raster operation code, 0x88760240 (576), has similar wording, so the
    // texts must stay different if the two are to be told apart in a message.
    case 0x88760118u: return "The hardware does not support the requested raster operation.";  // DDERR_NORASTEROPHW
    case 0x88760122u: return "Rotation hardware is not present or not available.";  // DDERR_NOROTATIONHW
    case 0x88760136u: return "Stretching hardware is not present or not available.";  // DDERR_NOSTRETCHHW
    case 0x8876013Cu: return "The operation needs a surface with a 4-bit color palette.";  // DDERR_NOT4BITCOLOR
    case 0x8876013Du: return "The operation needs a surface with a 4-bit color index palette.";  // DDERR_NOT4BITCOLORINDEX
    case 0x88760140u: return "The operation needs a surface with 8-bit color.";  // DDERR_NOT8BITCOLOR
    case 0x8876014Au: return "Texture mapping hardware is not present or not available.";  // DDERR_NOTEXTUREHW
    case 0x8876014Fu: return "The hardware cannot wait for the vertical blank.";  // DDERR_NOVSYNCHW
    case 0x88760154u: return "Z-buffer hardware is not present or not available.";  // DDERR_NOZBUFFERHW
    case 0x8876015Eu: return "The hardware cannot order overlays by their z position.";  // DDERR_NOZOVERLAYHW
    case 0x88760168u: return "The hardware the operation needs is already in use.";  // DDERR_OUTOFCAPS
    // Returns the very same pointer as 0x8007000E, so comparing the returned pointers or texts
    // cannot separate the two.
    case 0x8876017Cu: return g_outOfMemoryText;  // DDERR_OUTOFVIDEOMEMORY
    case 0x8876017Eu: return "The hardware cannot clip overlays.";  // DDERR_OVERLAYCANTCLIP
    case 0x88760180u: return "Can only have ony color key active at one time for overlays.";  // DDERR_OVERLAYCOLORKEYONLYONEACTIVE
    case 0x88760183u: return "The palette is locked by another thread.";  // DDERR_PALETTEBUSY
    case 0x88760190u: return "No source color key has been set for the operation.";  // DDERR_COLORKEYNOTSET
    case 0x8876019Au: return "The surface is already attached to the surface it was to be attached to.";  // DDERR_SURFACEALREADYATTACHED
    case 0x887601A4u: return "The surface already depends on the surface it was to be made dependent on.";  // DDERR_SURFACEALREADYDEPENDENT
    case 0x887601AEu: return "Access to this surface is being refused because the surface is already locked by another thread.";  // DDERR_SURFACEBUSY
    case 0x887601B8u: return "The surface cannot be accessed because it is obscured.";  // DDERR_SURFACEISOBSCURED
    // A lost surface can be recovered, unlike most conditions here. Restore brings back the memory
    // but not the picture, which has to be drawn again. Restore can itself fail with 0x8876024B or
    // 0x8876024C, listed further down.
    case 0x887601C2u: return "Access to this surface is being refused because the surface memory is gone. The DirectDrawSurface object representing this surface should have Restore called on it.";  // DDERR_SURFACELOST
    case 0x887601CCu: return "The surface named is not attached.";  // DDERR_SURFACENOTATTACHED
    case 0x887601D6u: return "The requested height is larger than the hardware allows.";  // DDERR_TOOBIGHEIGHT
    case 0x887601E0u: return "The requested size is larger than the hardware allows.";  // DDERR_TOOBIGSIZE
    case 0x887601EAu: return "The requested width is larger than the hardware allows.";  // DDERR_TOOBIGWIDTH
    case 0x887601FEu: return "The pixel format is not supported.";  // DDERR_UNSUPPORTEDFORMAT
    case 0x88760208u: return "The color masks of the pixel format are not supported.";  // DDERR_UNSUPPORTEDMASK
    case 0x88760219u: return "A vertical blank is in progress.";  // DDERR_VERTICALBLANKINPROGRESS
    // A passing state more than a failure: the blitter is still busy, and the same call can
    // succeed when tried again later.
    case 0x8876021Cu: return "Informs DirectDraw that the previous Blt which is transfering information to or from this Surface is incomplete.";  // DDERR_WASSTILLDRAWING
    // From 0x230 (560) to 0x24D (589) the numbers run without a gap. A label mistyped by one
    // inside this run, such as 0x88760238 written as 0x88760239, therefore collides with its
    // neighbour and stops the build.
    case 0x88760230u: return "The horizontal position of the rectangle is not a multiple of the required alignment.";  // DDERR_XALIGN
    case 0x88760231u: return "The device identifier given does not name a known display driver.";  // DDERR_INVALIDDIRECTDRAWGUID
    case 0x88760232u: return "A DirectDraw object for this driver already exists in this process.";  // DDERR_DIRECTDRAWALREADYCREATED
    case 0x88760233u: return "A hardware-only DirectDraw object creation was attempted but the driver did not support any hardware.";  // DDERR_NODIRECTDRAWHW
    case 0x88760234u: return "A primary surface already exists in this process.";  // DDERR_PRIMARYSURFACEALREADYEXISTS
    case 0x88760235u: return "Software emulation is not available.";  // DDERR_NOEMULATION
    case 0x88760236u: return "The region passed to the clipper is too small.";  // DDERR_REGIONTOOSMALL
    case 0x88760237u: return "The clipper follows a window and cannot take a clip list of its own.";  // DDERR_CLIPPERISUSINGHWND
    case 0x88760238u: return "No clipper is attached to the surface.";  // DDERR_NOCLIPPERATTACHED
    case 0x88760239u: return "The operation needs a window, and none has been set.";  // DDERR_NOHWND
    case 0x8876023Au: return "The window cannot be released because it has been subclassed by someone else.";  // DDERR_HWNDSUBCLASSED
    case 0x8876023Bu: return "A window is already set and cannot be changed while surfaces or palettes exist.";  // DDERR_HWNDALREADYSET
    case 0x8876023Cu: return "No palette is attached to the surface.";  // DDERR_NOPALETTEATTACHED
    case 0x8876023Du: return "The hardware has no palette of the required depth.";  // DDERR_NOPALETTEHW
    case 0x8876023Eu: return "A fast blit cannot be used on a surface with a clipper attached.";  // DDERR_BLTFASTCANTCLIP
    case 0x8876023Fu: return "Blitting hardware is not present or not available.";  // DDERR_NOBLTHW
    case 0x88760240u: return "Hardware for raster operations is not present or not available.";  // DDERR_NODDROPSHW
    case 0x88760241u: return "The overlay is hidden, so its position cannot be read.";  // DDERR_OVERLAYNOTVISIBLE
    case 0x88760242u: return "The overlay has no destination yet, so its position cannot be read.";  // DDERR_NOOVERLAYDEST
    case 0x88760243u: return "The overlay position is not valid for its destination.";  // DDERR_INVALIDPOSITION
    case 0x88760244u: return "The operation applies only to overlay surfaces.";  // DDERR_NOTAOVERLAYSURFACE
    case 0x88760245u: return "Exclusive mode is already held by another object.";  // DDERR_EXCLUSIVEMODEALREADYSET
    case 0x88760246u: return "The surface is not part of a flipping chain.";  // DDERR_NOTFLIPPABLE
    case 0x88760247u: return "Primary, three-dimensional and implicitly created surfaces cannot be duplicated.";  // DDERR_CANTDUPLICATE
    case 0x88760248u: return "Surface was not locked.  An attempt to unlock a surface that was not locked at all, or by this process, has been attempted.";  // DDERR_NOTLOCKED
    case 0x88760249u: return "No device context could be created for the surface.";  // DDERR_CANTCREATEDC
    case 0x8876024Au: return "The surface has no device context.";  // DDERR_NODC
    case 0x8876024Bu: return "The surface was created in another display mode and cannot be restored in this one.";  // DDERR_WRONGMODE
    case 0x8876024Cu: return "The surface was created together with another and cannot be restored on its own.";  // DDERR_IMPLICITLYCREATED
    case 0x8876024Du: return "The surface is not palette-based.";  // DDERR_NOTPALETTIZED

    // Direct3D: the symbolic names.
    case 0x887602BCu: return "D3DERR_BADMAJORVERSION";
    // Direct3D uses the same upper half, 0x8876, as DirectDraw, so only the low word separates
    // them: the DirectDraw rows end at 589, these run from 700 to 750. This one is 0x2BD, 701.
    // Returning the symbolic name lets a message be searched for directly in the headers.
    case 0x887602BDu: return "D3DERR_BADMINORVERSION";
    case 0x887602C6u: return "D3DERR_EXECUTE_CREATE_FAILED";
    case 0x887602C7u: return "D3DERR_EXECUTE_DESTROY_FAILED";
    case 0x887602C8u: return "D3DERR_EXECUTE_LOCK_FAILED";
    case 0x887602C9u: return "D3DERR_EXECUTE_UNLOCK_FAILED";
    case 0x887602CAu: return "D3DERR_EXECUTE_LOCKED";
    case 0x887602CBu: return "D3DERR_EXECUTE_NOT_LOCKED";
    case 0x887602CCu: return "D3DERR_EXECUTE_FAILED";
    case 0x887602CDu: return "D3DERR_EXECUTE_CLIPPED_FAILED";
    // The low words go in blocks of ten by subject: execute buffers from 710 (0x2C6), textures
    // from 720 (0x2D0), matrices from 730 (0x2DA), materials from 740 (0x2E4). A number between
    // listed rows, such as 702 (0x2BE), is not rounded to a neighbour and ends at the default.
    case 0x887602D0u: return "D3DERR_TEXTURE_NO_SUPPORT";
    case 0x887602D1u: return "D3DERR_TEXTURE_CREATE_FAILED";
    case 0x887602D2u: return "D3DERR_TEXTURE_DESTROY_FAILED";
    case 0x887602D3u: return "D3DERR_TEXTURE_LOCK_FAILED";
    case 0x887602D4u: return "D3DERR_TEXTURE_UNLOCK_FAILED";
    case 0x887602D5u: return "D3DERR_TEXTURE_LOAD_FAILED";
    case 0x887602D7u: return "D3DERR_TEXTURELOCKED";  // D3DERR_TEXTURE_LOCKED: the one text unlike its name
    case 0x887602D8u: return "D3DERR_TEXTURE_NOT_LOCKED";
    case 0x887602DAu: return "D3DERR_MATRIX_CREATE_FAILED";
    case 0x887602DBu: return "D3DERR_MATRIX_DESTROY_FAILED";
    case 0x887602DCu: return "D3DERR_MATRIX_SETDATA_FAILED";
    case 0x887602DEu: return "D3DERR_SETVIEWPORTDATA_FAILED";
    case 0x887602E4u: return "D3DERR_MATERIAL_CREATE_FAILED";
    case 0x887602E5u: return "D3DERR_MATERIAL_DESTROY_FAILED";
    case 0x887602E6u: return "D3DERR_MATERIAL_SETDATA_FAILED";
    case 0x887602EEu: return "D3DERR_LIGHT_SET_FAILED";

    // Retained Mode: the symbolic names, but for one sentence.
    case 0x8876030Du: return "D3DRMERR_BADOBJECT";
    // Retained Mode rows run without a gap from 781 (0x30D) to 793 (0x319), again under 0x8876.
    // This one is 0x30E, 782.
    case 0x8876030Eu: return "D3DRMERR_BADTYPE";
    case 0x8876030Fu: return "D3DRMERR_BADALLOC";
    case 0x88760310u: return "D3DRMERR_FACEUSED";
    case 0x88760311u: return "D3DRMERR_NOTFOUND";
    case 0x88760312u: return "D3DRMERR_NOTDONEYET";
    // Code that recognises Retained Mode failures by the D3DRMERR_ prefix of the text would miss
    // this row, so test the number, 0x88760313, instead.
    case 0x88760313u: return "The file was not found.";  // D3DRMERR_FILENOTFOUND
    case 0x88760314u: return "D3DRMERR_BADFILE";
    case 0x88760315u: return "D3DRMERR_BADDEVICE";
    case 0x88760316u: return "D3DRMERR_BADVALUE";
    // Direct3D has a version code of the same name at 0x887602BC. The RM in the prefix is all that
    // tells the two texts apart.
    case 0x88760317u: return "D3DRMERR_BADMAJORVERSION";
    case 0x88760318u: return "D3DRMERR_BADMINORVERSION";
    case 0x88760319u: return "D3DRMERR_UNABLETOEXECUTE";

    // Catches whatever has no row, for example 0x80070005, and keeps the result non-null so that
    // it can go straight to a "%s". The number is not part of the text, so a caller that wants it
    // in a message must add it.
    default: return "Unrecognized error value.";
  }
}
