// DirectDraw side: surface formats, pitch, locking, the scaling blit, device contexts and PatBlt,
// lost surfaces, and enumeration under several display descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "platform/directdraw.h"
#include "platform/display.h"
#include "platform/retained.h"
#include "platform/views.h"
#include "platform/seam.h"
#include "platform/surface.h"
#include "support/displays.h"

namespace {

// kScalar has to stay first: the lane comparison keeps the scalar run's bytes as its expected
// result and compares the later variants with them. With another order the first comparison would
// run against an empty vector.
constexpr platform::Lanes g_bltLanes[] = {platform::Lanes::kScalar, platform::Lanes::kSse2, platform::Lanes::kAvx2,
                                          platform::Lanes::kAvx512};

// The order of the formats matters, because enumeration offers them in the order given here.
DisplayDescription DisplayWith(const std::vector<Format>& formats) { return testdisplay::WithFormats(formats); }

// The structure is zeroed first, so a field not set here reads as 0. With a null format both the
// pixel format and its DDSD_PIXELFORMAT flag are left out, and a caller that wants an open format
// request has to add the flag itself.
DDSURFACEDESC Template(DWORD width, DWORD height, const Format* format) {
  DDSURFACEDESC desc;
  std::memset(&desc, 0, sizeof desc);
  desc.dwSize = sizeof desc;
  desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | (format ? DDSD_PIXELFORMAT : 0);
  desc.dwWidth = width;
  desc.dwHeight = height;
  desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY | DDSCAPS_3DDEVICE;
  if (format) {
    desc.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    desc.ddpfPixelFormat.dwFlags = DDPF_RGB;
    desc.ddpfPixelFormat.dwRGBBitCount = format->bits;
    desc.ddpfPixelFormat.dwRBitMask = format->r;
    desc.ddpfPixelFormat.dwGBitMask = format->g;
    desc.ddpfPixelFormat.dwBBitMask = format->b;
  }
  return desc;
}

// A DirectDraw object over a display with every format the tests use.
class SurfaceTest : public ::testing::Test {
 protected:
  // The display has to be in place before DirectDrawCreate runs, since a DirectDraw object keeps
  // the display it was made with. Installing the formats afterwards would leave ddraw_ without
  // them.
  SurfaceTest() : display_(DisplayWith({g_bgr24, g_rgb24, g_bgr32, g_rgb32, g_565, g_555})) {
    EXPECT_EQ(DirectDrawCreate(nullptr, &ddraw_, nullptr), DD_OK);
  }
  // Surfaces from Make go back before the DirectDraw object that created them. A test must not
  // release such a surface itself, or it would be released a second time here.
  ~SurfaceTest() override {
    for (IDirectDrawSurface* s : surfaces_) s->Release();
    if (ddraw_) ddraw_->Release();
  }

  // The fixture keeps the reference and drops it in the destructor. A failed creation is recorded
  // as a test failure but does not stop the test, so the result can be null.
  IDirectDrawSurface* Make(DWORD width, DWORD height, const Format& format) {
    DDSURFACEDESC desc = Template(width, height, &format);
    IDirectDrawSurface* surface = nullptr;
    EXPECT_EQ(ddraw_->CreateSurface(&desc, &surface, nullptr), DD_OK);
    if (surface) surfaces_.push_back(surface);
    return surface;
  }

  // Leaves the surface locked, so the caller has to Unlock it before the next Lock, GetDC or Blt
  // on it, which would otherwise report DDERR_SURFACEBUSY. EXPECT is used because gtest's ASSERT
  // macros need a function returning void.
  static DDSURFACEDESC Locked(IDirectDrawSurface* surface) {
    DDSURFACEDESC desc;
    std::memset(&desc, 0, sizeof desc);
    desc.dwSize = sizeof desc;
    EXPECT_EQ(surface->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
    return desc;
  }

  // Writes pixel values (packed, in the surface's own format) through a lock.
  template <class Fn>
  static void Fill(IDirectDrawSurface* surface, Fn value) {
    // Calls value(x, y) once per pixel, row by row, under a single lock. The padding behind the
    // last pixel of a row is left as it was, which matters to tests that compare whole rows.
    DDSURFACEDESC d = Locked(surface);
    const DWORD bytes = d.ddpfPixelFormat.dwRGBBitCount / 8;
    for (DWORD y = 0; y < d.dwHeight; ++y)
      for (DWORD x = 0; x < d.dwWidth; ++x) {
        // Just the low bytes of the value are stored, lowest first on a little-endian machine:
        // 0x123456 in a 24-bit surface becomes 56 34 12. Higher bits are dropped, so a pattern may
        // return more than a pixel holds.
        uint32_t v = value(x, y);
        std::memcpy(static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch + x * bytes, &v, bytes);
      }
    surface->Unlock(nullptr);
  }

  // Takes and gives back its own lock for one pixel, so the surface must not be locked or have a
  // device context out when this is called.
  static uint32_t Pixel(IDirectDrawSurface* surface, DWORD x, DWORD y) {
    DDSURFACEDESC d = Locked(surface);
    // Starting from 0 clears the bytes a narrow format does not fill, so a 24-bit pixel can be
    // compared directly with a value such as 0x626262.
    uint32_t v = 0;
    std::memcpy(&v, static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch + x * (d.ddpfPixelFormat.dwRGBBitCount / 8),
                d.ddpfPixelFormat.dwRGBBitCount / 8);
    surface->Unlock(nullptr);
    return v;
  }

  // Declared before the other members and therefore destroyed after them, and the destructor body
  // has by then released the surfaces and ddraw_. The display thus outlasts what was created on
  // it.
  ScopedDisplay display_;
  IDirectDraw* ddraw_ = nullptr;
  std::vector<IDirectDrawSurface*> surfaces_;
};

TEST_F(SurfaceTest, LockDescribesEveryFormatWithPaddedAlignedRows) {
  for (const Format& f : {g_bgr24, g_rgb24, g_bgr32, g_rgb32, g_565, g_555}) {
    // Widths 64 and 720 give rows that are already multiples of 16 bytes in these formats, for
    // example 720 * 3 = 2160 = 16 * 135. Widths 1 and 3 need rounding up.
    for (DWORD width : {1u, 3u, 64u, 720u}) {
      IDirectDrawSurface* s = Make(width, 5, f);
      ASSERT_NE(s, nullptr);
      DDSURFACEDESC d = Locked(s);
      EXPECT_EQ(d.dwSize, sizeof(DDSURFACEDESC));
      EXPECT_EQ(d.dwWidth, width);
      EXPECT_EQ(d.dwHeight, 5u);
      EXPECT_EQ(d.ddpfPixelFormat.dwSize, 32u);
      EXPECT_EQ(d.ddpfPixelFormat.dwFlags, DDPF_RGB);
      EXPECT_EQ(d.ddpfPixelFormat.dwRGBBitCount, f.bits);
      EXPECT_EQ(d.ddpfPixelFormat.dwRBitMask, f.r);
      EXPECT_EQ(d.ddpfPixelFormat.dwGBitMask, f.g);
      EXPECT_EQ(d.ddpfPixelFormat.dwBBitMask, f.b);
      EXPECT_TRUE(d.ddsCaps.dwCaps & DDSCAPS_OFFSCREENPLAIN);
      EXPECT_EQ(d.lPitch % 16, 0);
      // The comparison is strict: rounding up to 16 is not enough, because a 720-pixel 24-bit row
      // would then have a pitch of exactly 2160 and no spare byte.
      EXPECT_GT(static_cast<DWORD>(d.lPitch), width * f.bits / 8) << "rows must have spare bytes";
      EXPECT_EQ(reinterpret_cast<uintptr_t>(d.lpSurface) % 16, 0u);
      // Every byte of every row is writable.
      for (DWORD y = 0; y < 5; ++y) std::memset(static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch, 0xAB, d.lPitch);
      EXPECT_EQ(s->Unlock(nullptr), DD_OK);
    }
  }
}

TEST_F(SurfaceTest, LockRules) {
  IDirectDrawSurface* s = Make(8, 8, g_bgr24);
  DDSURFACEDESC d;
  std::memset(&d, 0, sizeof d);
  // 109 is odd, and a structure built from 4-byte fields cannot have an odd size, so this is a
  // wrong size whatever the pointer width of the build.
  d.dwSize = 108 + 1;
  EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_INVALIDPARAMS);
  EXPECT_EQ(s->Lock(nullptr, nullptr, DDLOCK_WAIT, nullptr), DDERR_INVALIDPARAMS);
  // Shows that the two refused calls did not leave the surface locked.
  EXPECT_EQ(s->Unlock(nullptr), DDERR_NOTLOCKED);
  d.dwSize = sizeof d;
  EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_READONLY, nullptr), DD_OK);
  DDSURFACEDESC again;
  std::memset(&again, 0, sizeof again);
  again.dwSize = sizeof again;
  // Locks do not nest, and a read-only lock excludes others just as a writing one does. The
  // refused attempt adds nothing to a count, which is why one Unlock below is enough and a second
  // one fails.
  EXPECT_EQ(s->Lock(nullptr, &again, DDLOCK_WAIT, nullptr), DDERR_SURFACEBUSY);
  HDC dc = nullptr;
  EXPECT_EQ(s->GetDC(&dc), DDERR_SURFACEBUSY);
  EXPECT_EQ(s->Unlock(nullptr), DD_OK);
  EXPECT_EQ(s->Unlock(nullptr), DDERR_NOTLOCKED);
  // One column too wide for the 8-pixel surface. It is tried after the unlock, so the error comes
  // from the rectangle and not from a busy surface.
  RECT outside{0, 0, 9, 8};
  EXPECT_EQ(s->Lock(&outside, &again, DDLOCK_WAIT, nullptr), DDERR_INVALIDRECT);
}

TEST_F(SurfaceTest, CreateSurfaceValidatesTheDescription) {
  struct Case {
    const char* what;
    void (*edit)(DDSURFACEDESC&);
    HRESULT expected;
  };
  // Each entry makes one edit to a description that the first entry shows to be accepted, so the
  // error can be put down to that edit. The lambdas capture nothing, which lets them convert to
  // the plain function pointer in Case.
  const Case cases[] = {
      {"good", [](DDSURFACEDESC&) {}, DD_OK},
      {"wrong size field", [](DDSURFACEDESC& d) { d.dwSize = 100; }, DDERR_INVALIDPARAMS},
      {"zero width", [](DDSURFACEDESC& d) { d.dwWidth = 0; }, DDERR_INVALIDPARAMS},
      {"zero height", [](DDSURFACEDESC& d) { d.dwHeight = 0; }, DDERR_INVALIDPARAMS},
      {"no width flag", [](DDSURFACEDESC& d) { d.dwFlags &= ~DDSD_WIDTH; }, DDERR_INVALIDPARAMS},
      {"huge", [](DDSURFACEDESC& d) { d.dwWidth = 1u << 20; }, DDERR_INVALIDPARAMS},
      {"16-bit 4-4-4", [](DDSURFACEDESC& d) { d.ddpfPixelFormat = {32, DDPF_RGB, 0, 16, 0xF00, 0xF0, 0xF, 0}; },
       DDERR_INVALIDPIXELFORMAT},
      {"8-bit", [](DDSURFACEDESC& d) { d.ddpfPixelFormat = {32, DDPF_RGB, 0, 8, 0xE0, 0x1C, 0x3, 0}; },
       DDERR_INVALIDPIXELFORMAT},
      {"unknown caps", [](DDSURFACEDESC& d) { d.ddsCaps.dwCaps |= 0x4; }, DDERR_INVALIDCAPS},
  };
  for (const Case& c : cases) {
    DDSURFACEDESC desc = Template(16, 16, &g_bgr32);
    c.edit(desc);
    // A non-null starting value makes the check below meaningful: on failure CreateSurface itself
    // has to set the pointer to null.
    IDirectDrawSurface* s = reinterpret_cast<IDirectDrawSurface*>(1);
    EXPECT_EQ(ddraw_->CreateSurface(&desc, &s, nullptr), c.expected) << c.what;
    if (c.expected == DD_OK) {
      ASSERT_NE(s, nullptr);
      s->Release();
    } else {
      EXPECT_EQ(s, nullptr) << c.what;
    }
  }
}

// Enumeration offers the display's formats in its order, filtered by the template.
TEST(Enumeration, OffersMatchingFormatsInDisplayOrder) {
  struct Case {
    const char* what;
    std::vector<Format> display;
    const Format* wanted;  // null: the renderer's open template (bit count and masks 0)
    std::vector<DWORD> offeredBits;
  };
  // Zero masks put no condition on the channels, so this asks for the bit count alone and matches
  // both g_bgr32 and g_rgb32.
  const Format only32{32, 0, 0, 0};
  // Red in the low byte and 24 bits together leave just g_rgb24: g_bgr24 fails on the mask, while
  // g_rgb32 has the same red mask but fails on the bit count.
  const Format redLow24{24, 0xFF, 0, 0};
  const Case cases[] = {
      {"default order", {g_bgr24, g_bgr32, g_565}, nullptr, {24, 32, 16}},
      {"other order", {g_565, g_bgr32, g_bgr24}, nullptr, {16, 32, 24}},
      {"only 32-bit", {g_bgr32}, nullptr, {32}},
      {"only 16-bit", {g_555}, nullptr, {16}},
      {"none", {}, nullptr, {}},
      {"bit count asked", {g_bgr24, g_bgr32, g_rgb32, g_565}, &only32, {32, 32}},
      {"red mask asked", {g_bgr24, g_rgb24, g_rgb32}, &redLow24, {24}},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case sees its own display. The DirectDraw object is
    // created after it and released before the scope ends.
    ScopedDisplay scoped(DisplayWith(c.display));
    IDirectDraw* ddraw = nullptr;
    ASSERT_EQ(DirectDrawCreate(nullptr, &ddraw, nullptr), DD_OK);
    DDSURFACEDESC templ = Template(720, 480, nullptr);
    // Template left this flag out because it got no format. Setting it with a bit count and masks
    // of 0 makes the request present but open, and the case then narrows it.
    templ.dwFlags |= DDSD_PIXELFORMAT;
    templ.ddpfPixelFormat.dwSize = 32;
    templ.ddpfPixelFormat.dwFlags = DDPF_RGB;
    if (c.wanted) {
      templ.ddpfPixelFormat.dwRGBBitCount = c.wanted->bits;
      templ.ddpfPixelFormat.dwRBitMask = c.wanted->r;
    }
    std::vector<DDSURFACEDESC> offers;
    // The lambda captures nothing so that it can serve as a C callback; the vector travels through
    // the context pointer. The description is copied out, and the surface is null because
    // DDENUMSURFACES_CANBECREATED lists what could be created, not surfaces that exist.
    auto collect = [](IDirectDrawSurface* surface, DDSURFACEDESC* desc, void* context) -> HRESULT {
      EXPECT_EQ(surface, nullptr);
      static_cast<std::vector<DDSURFACEDESC>*>(context)->push_back(*desc);
      return DDENUMRET_OK;
    };
    ASSERT_EQ(ddraw->EnumSurfaces(DDENUMSURFACES_MATCH | DDENUMSURFACES_CANBECREATED, &templ, &offers, collect), DD_OK);
    std::vector<DWORD> bits;
    for (DDSURFACEDESC& offer : offers) {
      bits.push_back(offer.ddpfPixelFormat.dwRGBBitCount);
      EXPECT_EQ(offer.dwSize, sizeof(DDSURFACEDESC));
      EXPECT_EQ(offer.dwFlags, 0x1007u);
      EXPECT_EQ(offer.dwWidth, 720u);
      EXPECT_EQ(offer.dwHeight, 480u);
      EXPECT_EQ(offer.ddsCaps.dwCaps, templ.ddsCaps.dwCaps);
      // Each offer can be made as it stands.
      IDirectDrawSurface* s = nullptr;
      EXPECT_EQ(ddraw->CreateSurface(&offer, &s, nullptr), DD_OK) << c.what;
      if (s) s->Release();
    }
    EXPECT_EQ(bits, c.offeredBits) << c.what;
    // Cancelling stops after the first offer.
    int calls = 0;
    ddraw->EnumSurfaces(DDENUMSURFACES_MATCH | DDENUMSURFACES_CANBECREATED, &templ, &calls,
                        [](IDirectDrawSurface*, DDSURFACEDESC*, void* context) -> HRESULT {
                          ++*static_cast<int*>(context);
                          return DDENUMRET_CANCEL;
                        });
    // With no matching format the callback must not run at all, not even once with an empty
    // description.
    EXPECT_EQ(calls, c.offeredBits.empty() ? 0 : 1) << c.what;
    ddraw->Release();
  }
}

TEST(Enumeration, DirectDrawKeepsTheDisplayItWasMadeWith) {
  ScopedDisplay first(DisplayWith({g_bgr32}));
  IDirectDraw* ddraw = nullptr;
  ASSERT_EQ(DirectDrawCreate(nullptr, &ddraw, nullptr), DD_OK);
  // Hides the first display while ddraw lives on. The 32-bit surface below can be made just
  // because ddraw still uses the formats of the first one; the display now current offers nothing
  // but g_565.
  ScopedDisplay second(DisplayWith({g_565}));
  DDSURFACEDESC desc = Template(4, 4, &g_bgr32);
  IDirectDrawSurface* s = nullptr;
  EXPECT_EQ(ddraw->CreateSurface(&desc, &s, nullptr), DD_OK);
  if (s) s->Release();
  ddraw->Release();
}

TEST(Enumeration, EnumDevicesReportsEveryDeviceInOrder) {
  // The default device is checked before it is used as the model for two more, since the later
  // expectations rest on its software side being RGB and its hardware side having no colour model.
  DisplayDescription display = DefaultDisplay();
  ASSERT_EQ(display.devices.size(), 1u);
  EXPECT_EQ(display.devices[0].software.dcmColorModel, D3DCOLOR_RGB);
  EXPECT_EQ(display.devices[0].software.dwDeviceRenderBitDepth & (DDBD_16 | DDBD_24 | DDBD_32),
            DDBD_16 | DDBD_24 | DDBD_32);
  EXPECT_EQ(display.devices[0].hardware.dcmColorModel, 0u);
  DisplayDevice mono = display.devices[0];
  // Flipping different bits of Data1 gives the three devices distinct GUIDs, so the checks below
  // can tell which one was reported at which place.
  mono.guid.Data1 ^= 1;
  mono.software.dcmColorModel = D3DCOLOR_MONO;
  DisplayDevice hardware = display.devices[0];
  hardware.guid.Data1 ^= 2;
  // Copying the software description gives this device a hardware colour model of D3DCOLOR_RGB,
  // whereas the default device reports 0 there.
  hardware.hardware = hardware.software;
  // The initializer list copies its elements before the assignment replaces the vector, so reading
  // display.devices[0] inside it is well defined. The default device lands in the middle, which
  // shows that the given order is kept.
  display.devices = {mono, display.devices[0], hardware};
  ScopedDisplay scoped(display);

  IDirectDraw* ddraw = nullptr;
  ASSERT_EQ(DirectDrawCreate(nullptr, &ddraw, nullptr), DD_OK);
  IDirect3D* d3d = nullptr;
  ASSERT_EQ(ddraw->QueryInterface(IID_IDirect3D, reinterpret_cast<void**>(&d3d)), DD_OK);
  struct Seen {
    GUID guid;
    DWORD hardwareModel, softwareModel;
  };
  // The callback copies the GUID and the colour models by value, so the checks after EnumDevices
  // do not depend on pointers handed out during the enumeration.
  std::vector<Seen> seen;
  ASSERT_EQ(d3d->EnumDevices(
                [](GUID* guid, char* description, char* name, D3DDEVICEDESC* hw, D3DDEVICEDESC* sw, void* context) {
                  EXPECT_NE(description, nullptr);
                  EXPECT_NE(name, nullptr);
                  static_cast<std::vector<Seen>*>(context)->push_back({*guid, hw->dcmColorModel, sw->dcmColorModel});
                  return D3DENUMRET_OK;
                },
                &seen),
            DD_OK);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].guid == mono.guid);
  EXPECT_EQ(seen[0].softwareModel, D3DCOLOR_MONO);
  EXPECT_EQ(seen[1].softwareModel, D3DCOLOR_RGB);
  EXPECT_TRUE(seen[2].guid == hardware.guid);
  EXPECT_EQ(seen[2].hardwareModel, D3DCOLOR_RGB);
  d3d->Release();
  // Starts non-null so that the later check proves QueryInterface cleared it when it answered
  // E_NOINTERFACE.
  IUnknown* other = reinterpret_cast<IUnknown*>(1);
  GUID unknown{};
  EXPECT_EQ(ddraw->QueryInterface(unknown, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  ddraw->Release();
}

TEST_F(SurfaceTest, BltKeepsAConstantColourInEveryFormatAndSize) {
  struct Case {
    Format format;
    uint32_t value;
  };
  // A flat colour survives only if the filter weights add up to exactly one after rounding. The
  // 16-bit values also test unpacking and repacking: 0x51A2 splits into 10, 13 and 2 in 5-6-5, and
  // 0x28C2 into 10, 6 and 2 in 5-5-5, and these must come back unchanged.
  const Case cases[] = {{g_bgr24, 0x123456},   {g_rgb24, 0xFEDCBA}, {g_bgr32, 0x00A1B2C3},
                        {g_rgb32, 0x00010203}, {g_565, 0x51A2},     {g_555, 0x28C2}};
  // Pairs of source and output size. The first shrinks across and grows down, the next two shrink
  // and grow on both axes, and the last two reach the single-pixel cases, where no neighbour
  // exists to interpolate with.
  const std::pair<DWORD, DWORD> sizes[][2] = {
      {{720, 480}, {512, 512}}, {{7, 5}, {3, 2}}, {{3, 2}, {11, 13}}, {{1, 1}, {4, 4}}, {{100, 1}, {1, 100}}};
  for (const Case& c : cases)
    for (const auto& size : sizes) {
      IDirectDrawSurface* from = Make(size[0].first, size[0].second, c.format);
      IDirectDrawSurface* to = Make(size[1].first, size[1].second, c.format);
      Fill(from, [&](DWORD, DWORD) { return c.value; });
      ASSERT_EQ(to->Blt(nullptr, from, nullptr, DDBLT_WAIT, nullptr), DD_OK);
      // One lock serves the whole scan; Pixel would lock and unlock for each of the 262144 pixels
      // of a 512x512 output.
      DDSURFACEDESC d = Locked(to);
      const DWORD bytes = c.format.bits / 8;
      for (DWORD y = 0; y < d.dwHeight; ++y)
        for (DWORD x = 0; x < d.dwWidth; ++x) {
          uint32_t v = 0;
          std::memcpy(&v, static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch + x * bytes, bytes);
          ASSERT_EQ(v, c.value) << c.format.bits << "-bit at " << x << "," << y;
        }
      to->Unlock(nullptr);
    }
}

TEST_F(SurfaceTest, BltShrinkAveragesAndGrowInterpolates) {
  // Shrinking 4 columns to 2 averages pairs; 4 to 3 gives each output 4/3 of the input area.
  IDirectDrawSurface* from = Make(4, 1, g_bgr32);
  // Multiplying by 0x010101 puts the same level in all three colour bytes, so the checks can read
  // the low byte alone.
  Fill(from, [](DWORD x, DWORD) { return uint32_t{x * 60} * 0x010101u; });  // 0, 60, 120, 180
  IDirectDrawSurface* half = Make(2, 1, g_bgr32);
  ASSERT_EQ(half->Blt(nullptr, from, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  // The first output pixel covers source columns 0 and 1, (0 + 60) / 2 = 30, and the second covers
  // columns 2 and 3, (120 + 180) / 2 = 150.
  EXPECT_EQ(Pixel(half, 0, 0) & 0xFF, 30u);
  EXPECT_EQ(Pixel(half, 1, 0) & 0xFF, 150u);
  IDirectDrawSurface* three = Make(3, 1, g_bgr32);
  ASSERT_EQ(three->Blt(nullptr, from, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  // (0 + 60/3) * 3/4 = 15, (60*2/3 + 120*2/3) * 3/4 = 90, (120/3 + 180) * 3/4 = 165.
  EXPECT_EQ(Pixel(three, 0, 0) & 0xFF, 15u);
  EXPECT_EQ(Pixel(three, 1, 0) & 0xFF, 90u);
  EXPECT_EQ(Pixel(three, 2, 0) & 0xFF, 165u);

  // Growing 2 rows to 4: pixel centres at 0.25 of the way interpolate, the outer ones hold the edge.
  IDirectDrawSurface* tall = Make(1, 2, g_rgb24);
  Fill(tall, [](DWORD, DWORD y) { return y ? 0xC8C8C8u : 0x404040u; });  // 64, 200
  IDirectDrawSurface* grown = Make(1, 4, g_rgb24);
  ASSERT_EQ(grown->Blt(nullptr, tall, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  // The centre of output row 0 falls at 0.5 * 0.5 - 0.5 = -0.25 in source rows and is held at 0.
  // Row 3 falls at 1.25 and is held at 1, so both outer rows keep their source colour exactly.
  EXPECT_EQ(Pixel(grown, 0, 0), 0x404040u);
  EXPECT_EQ(Pixel(grown, 0, 1), 0x626262u);  // 64 + 0.25 * 136 = 98
  EXPECT_EQ(Pixel(grown, 0, 2), 0xA6A6A6u);  // 64 + 0.75 * 136 = 166
  EXPECT_EQ(Pixel(grown, 0, 3), 0xC8C8C8u);
}

// Weights of one direction in double precision: the covered share of each source pixel when
// shrinking, the two nearest pixel centres (held at the edges) when growing.
std::vector<std::vector<std::pair<int, double>>> ReferenceTaps(int source, int output) {
  std::vector<std::vector<std::pair<int, double>>> taps(output);
  // Source pixels per output pixel: above 1 when shrinking, below 1 when growing. Equal sizes take
  // the growing branch, where the centre comes out as i itself and the weight on that pixel is 1.
  const double scale = static_cast<double>(source) / output;
  for (int i = 0; i < output; ++i) {
    if (source > output) {
      // Output pixel i covers the source span from a to b. For 37 into 16 the scale is 2.3125, so
      // pixel 1 spans 2.3125 to 4.625 and covers 0.6875 of column 2, all of column 3 and 0.625 of
      // column 4. That adds up to 2.3125, so dividing by the scale makes the weights sum to 1.
      const double a = i * scale, b = (i + 1) * scale;
      // The x < source test guards the last output pixel, where rounding can put b slightly above
      // the source size and would otherwise add a column that does not exist.
      for (int x = static_cast<int>(std::floor(a)); x < source && x < b; ++x)
        taps[i].push_back({x, (std::min(b, x + 1.0) - std::max(a, static_cast<double>(x))) / scale});
    } else {
      // For 5 into 13, output 5 has its centre at 5.5 * 5 / 13 - 0.5, about 1.615, so it takes
      // roughly 0.385 of column 1 and 0.615 of column 2. Output 0 would fall at about -0.308 and
      // is held at 0.
      const double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, source - 1.0);
      const int first = std::min(static_cast<int>(centre), source - 1);
      taps[i].push_back({first, 1.0 - (centre - first)});
      // At the last source pixel there is no next one. Nothing is lost by leaving it out, because
      // the clamped centre then equals first and the weight would be 0.
      if (first + 1 < source) taps[i].push_back({first + 1, centre - first});
    }
  }
  return taps;
}

TEST_F(SurfaceTest, BltMatchesADoublePrecisionReferenceWithinOneLevel) {
  struct Case {
    Format format;
    DWORD fromWidth, fromHeight, toWidth, toHeight;
  };
  // Odd sizes, so that no output pixel boundary falls on a source one; the render target's sizes
  // into the texture; one axis shrinking while the other grows; heights shrinking by more and by
  // less than a half, which take different paths.
  const Case cases[] = {{g_bgr24, 1921, 1081, 512, 512}, {g_bgr24, 37, 23, 16, 16}, {g_rgb32, 37, 23, 16, 16},
                        {g_rgb32, 37, 47, 16, 16},       {g_bgr24, 101, 59, 7, 29}, {g_bgr32, 723, 481, 512, 512},
                        {g_bgr24, 37, 23, 9, 61},        {g_bgr24, 5, 7, 13, 11}};
  for (const Case& c : cases) {
    IDirectDrawSurface* from = Make(c.fromWidth, c.fromHeight, c.format);
    IDirectDrawSurface* to = Make(c.toWidth, c.toHeight, c.format);
    const DWORD bytes = c.format.bits / 8;
    // Detail at every scale: a hash-like pattern over smooth ramps, different in each byte.
    auto value = [&](DWORD x, DWORD y, DWORD byte) -> uint8_t {
      const uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (byte * 83492791u);
      return static_cast<uint8_t>((h >> 7) % 97 + (x + 2 * y + 40 * byte) % 159);
    };
    Fill(from, [&](DWORD x, DWORD y) {
      uint32_t v = 0;
      for (DWORD b = 0; b < bytes; ++b) v |= uint32_t{value(x, y, b)} << (8 * b);
      return v;
    });
    ASSERT_EQ(to->Blt(nullptr, from, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    // The filter is separable: across holds the column weights of each output column and down the
    // row weights of each output row, and the weight of a source pixel is the product of the two.
    const auto across = ReferenceTaps(c.fromWidth, c.toWidth), down = ReferenceTaps(c.fromHeight, c.toHeight);
    int worst = 0;
    for (DWORD y = 0; y < c.toHeight; ++y)
      for (DWORD x = 0; x < c.toWidth; ++x) {
        const uint32_t got = Pixel(to, x, y);
        // This runs over all bytes of the pixel, so in the 32-bit formats the fourth byte must be
        // filtered like a colour channel even though it belongs to none.
        for (DWORD b = 0; b < bytes; ++b) {
          double sum = 0;
          for (const auto& [row, wy] : down[y])
            for (const auto& [column, wx] : across[x]) sum += wy * wx * value(column, row, b);
          const int expected = static_cast<int>(std::lround(sum));
          // A difference of one level is allowed because the blit works in integers and may round
          // differently from the double-precision sum; anything beyond that stops the test.
          const int delta = std::abs(static_cast<int>((got >> (8 * b)) & 0xFF) - expected);
          worst = std::max(worst, delta);
          ASSERT_LE(delta, 1) << c.fromWidth << "x" << c.fromHeight << " to " << c.toWidth << "x" << c.toHeight
                              << " at " << x << "," << y << " byte " << b;
        }
      }
    RecordProperty("worst", worst);
  }
}

// The scalar, SSE2, AVX2 and AVX-512 loops of the blit compute the same integers: every variant gives the
// bytes the scalar one gives, on both pipelines, with and without a format conversion, for widths
// that leave every kind of remainder after the vector loops, and into a sub-rectangle whose
// neighbours must stay untouched. (A variant the processor lacks runs the next narrower one.)
TEST_F(SurfaceTest, BltLanesGiveTheSameBytes) {
  struct Case {
    Format from, to;
    DWORD fromWidth, fromHeight, toWidth, toHeight;
    RECT sourceRect, destinationRect;  // empty: the whole surface
  };
  const Case cases[] = {
      {g_bgr24, g_bgr24, 1921, 1081, 512, 512, {}, {}},     // down first, 3 taps and more
      {g_bgr24, g_bgr24, 1291, 997, 301, 400, {}, {}},      // rows of 64-byte steps, a 32-byte one and a byte
      {g_bgr24, g_bgr24, 723, 481, 512, 512, {}, {}},       // across first, shrinking little
      {g_bgr32, g_bgr32, 723, 481, 512, 512, {}, {}},
      {g_bgr32, g_bgr32, 1283, 961, 317, 203, {}, {}},      // down first, 4 channels, odd widths
      {g_565, g_565, 723, 481, 256, 256, {}, {}},           // 16 bits: decoded to 4 lanes
      {g_bgr24, g_565, 641, 400, 127, 61, {}, {}},          // conversions into another format
      {g_555, g_bgr32, 301, 211, 129, 67, {}, {}},
      {g_bgr24, g_bgr24, 37, 23, 61, 45, {}, {}},           // growing
      {g_rgb24, g_rgb24, 101, 59, 7, 29, {}, {}},           // one axis shrinking, the other growing
      {g_bgr24, g_bgr24, 400, 300, 200, 200, {3, 5, 391, 290}, {7, 9, 178, 170}},
      {g_bgr24, g_bgr24, 400, 300, 200, 200, {3, 5, 251, 290}, {7, 2, 178, 199}},  // half a 32-lane step at the end
      {g_bgr32, g_bgr32, 333, 200, 203, 240, {}, {}},
      {g_bgr32, g_bgr32, 400, 300, 200, 200, {1, 2, 333, 297}, {5, 3, 66, 181}},
  };
  for (const Case& c : cases) {
    IDirectDrawSurface* from = Make(c.fromWidth, c.fromHeight, c.from);
    // The pattern depends only on the coordinates and changes sharply between neighbours, so a
    // variant that picks a wrong pixel or weight is likely to show in the bytes. Narrower formats
    // take just the low bytes of it.
    Fill(from, [](DWORD x, DWORD y) { return ((x * 73856093u) ^ (y * 19349663u)) * 2654435761u; });
    const RECT whole{0, 0, static_cast<LONG>(c.fromWidth), static_cast<LONG>(c.fromHeight)};
    const RECT wholeTo{0, 0, static_cast<LONG>(c.toWidth), static_cast<LONG>(c.toHeight)};
    // A default RECT has right equal to 0, which a usable rectangle inside the surface cannot
    // have, so that field alone tells whether the case names one.
    const RECT source = c.sourceRect.right ? c.sourceRect : whole;
    const RECT destination = c.destinationRect.right ? c.destinationRect : wholeTo;
    platform::Surface* sourceSurface = platform::Surface::From(from);
    std::vector<uint8_t> expected;
    for (const platform::Lanes lanes : g_bltLanes) {
      IDirectDrawSurface* to = Make(c.toWidth, c.toHeight, c.to);
      // The background varies with the position and is the same for each variant. A write outside
      // the destination rectangle therefore shows up as a difference from the scalar run, unless
      // that run made the same write.
      Fill(to, [](DWORD x, DWORD y) { return 0x5A5A5A5Au ^ (x * 31 + y); });
      platform::Surface* target = platform::Surface::From(to);
      // A new scratch for each variant keeps tables or rows left by an earlier run from
      // influencing the next one.
      platform::ScaleScratch scratch;
      // ScaleRect is called directly because Blt has no parameter for choosing the lanes.
      platform::ScaleRect(*target, destination, sourceSurface->Pixels(), sourceSurface->Pitch(),
                          sourceSurface->Layout(), source, scratch, lanes);
      // Takes whole rows by pitch, padding included, so a vector store running past the last pixel
      // into the padding is caught as well.
      const std::vector<uint8_t> bytes(target->Pixels(), target->Pixels() + static_cast<size_t>(target->Pitch()) * c.toHeight);
      if (lanes == platform::Lanes::kScalar) {
        expected = bytes;
      } else {
        // std::mismatch stops at the first difference, or at the end when there is none. An offset
        // equal to the size therefore means identical buffers, and any other offset tells where to
        // look.
        const size_t differing = static_cast<size_t>(std::mismatch(bytes.begin(), bytes.end(), expected.begin()).first - bytes.begin());
        ASSERT_EQ(differing, bytes.size()) << "first differing byte, " << platform::LanesName(platform::Resolve(lanes, platform::Lanes::kAvx512))
                                           << ", " << c.fromWidth << "x" << c.fromHeight << " " << c.from.bits << "-bit to "
                                           << c.toWidth << "x" << c.toHeight << " " << c.to.bits << "-bit";
      }
    }
  }
}

// A surface pointed at a caller's 24-bit or RGBA rows (red in byte 0, the fourth byte no channel),
// with each row standing for one surface row or for two, scales to the bytes of a surface holding
// that picture in 24 bits, in every lanes variant and pipeline. The caller's rows are exactly as
// long as their pixels, with the last row at the end of the memory: a read past a row's last pixel
// shows under the address sanitizer.
TEST_F(SurfaceTest, BltFromCallerMemoryMatchesThePictureItStandsFor) {
  struct Case {
    Format from;  // g_bgr24 or g_rgb32
    DWORD width, memoryRows;
    bool pairs;
    Format to;
    DWORD edge;
    RECT sourceRect;  // empty: the whole surface
  };
  const Case cases[] = {
      {g_bgr24, 723, 240, true, g_bgr24, 512, {}},            // 480 rows into 512: across first
      {g_bgr24, 1921, 540, true, g_bgr24, 512, {}},           // 1080 into 512: down first
      {g_bgr24, 90, 100, true, g_bgr32, 128, {}},             // 200 into 128, decoded into 32 bits
      {g_bgr24, 90, 64, false, g_rgb24, 128, {}},             // rows as they are, into another order
      {g_bgr24, 90, 100, true, g_rgb32, 128, {3, 7, 85, 193}},  // a rectangle starting on an odd row
      {g_bgr24, 401, 150, true, g_565, 256, {0, 1, 400, 299}},
      // RGBA rows: packed into three bytes a pixel for 24-bit targets, filtered as four lanes for
      // the others.
      {g_rgb32, 723, 240, true, g_bgr24, 512, {}},
      {g_rgb32, 1921, 1080, false, g_bgr24, 512, {}},
      {g_rgb32, 723, 481, false, g_rgb24, 512, {1, 2, 722, 479}},
      {g_rgb32, 90, 100, true, g_bgr32, 128, {3, 7, 85, 193}},
      {g_rgb32, 91, 64, false, g_rgb32, 128, {}},
      {g_rgb32, 401, 150, true, g_565, 256, {}},
      {g_rgb32, 3, 5, false, g_bgr24, 8, {}},  // narrower than a vector step
  };
  for (const Case& c : cases) {
    // A paired case describes twice as many surface rows as the memory holds: 240 memory rows
    // stand for 480.
    const DWORD rows = c.pairs ? 2 * c.memoryRows : c.memoryRows;
    const size_t bytes = c.from.bits / 8;
    // No padding at all, unlike the surfaces' own rows: 723 pixels of 24 bits give a pitch of
    // 2169, which is not a multiple of 16. The scaler can assume neither alignment nor spare bytes
    // here.
    const size_t pitch = static_cast<size_t>(c.width) * bytes;
    std::vector<uint8_t> memory(pitch * c.memoryRows);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    const std::vector<uint8_t> before = memory;
    IDirectDrawSurface* picture = Make(c.width, rows, g_bgr24);
    const bool rgba = c.from.bits == 32;
    Fill(picture, [&](DWORD x, DWORD y) {
      // With pairs, surface rows 6 and 7 both read memory row 3. A source rectangle that starts at
      // row 7 therefore begins in the second half of a pair.
      const uint8_t* p = &memory[(c.pairs ? y / 2 : y) * pitch + x * bytes];
      // Builds a g_bgr24 value with blue in the low byte. The 24-bit rows are already in that
      // order; RGBA rows have red in byte 0, so bytes 0 and 2 change places and the fourth is
      // dropped.
      return uint32_t{p[rgba ? 2 : 0]} | uint32_t{p[1]} << 8 | uint32_t{p[rgba ? 0 : 2]} << 16;
    });
    // Its own size does not matter: SetSurfaceDesc below gives it the width, height, format and
    // memory of the caller's picture.
    IDirectDrawSurface* client = Make(1, 1, g_bgr24);
    DDSURFACEDESC desc = Template(c.width, rows, &c.from);
    // Replaces the flags from Template, which also drops DDSD_CAPS. The pitch and the memory
    // pointer are named here because Template does not set them.
    desc.dwFlags = DDSD_LPSURFACE | DDSD_PITCH | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT |
                   (c.pairs ? DDSD_ROWPAIRS : 0);
    desc.lPitch = static_cast<LONG>(pitch);
    desc.lpSurface = memory.data();
    ASSERT_EQ(client->SetSurfaceDesc(&desc, 0), DD_OK);
    RECT source = c.sourceRect.right ? c.sourceRect : RECT{0, 0, static_cast<LONG>(c.width), static_cast<LONG>(rows)};
    RECT destination = {0, 0, static_cast<LONG>(c.edge), static_cast<LONG>(c.edge)};
    // RGBA rows into a target of their own format carry their fourth byte as a blit between two
    // such surfaces does; no channel reads it.
    const bool carried = rgba && c.to.bits == 32 && c.to.r == c.from.r;
    const auto bytesOf = [&](IDirectDrawSurface* s) {
      platform::Surface* t = platform::Surface::From(s);
      std::vector<uint8_t> b(t->Pixels(), t->Pixels() + static_cast<size_t>(t->Pitch()) * c.edge);
      // Starts at byte 3 and steps by 4, which hits the fourth byte of each pixel. The condition
      // includes carried, so for other cases the loop ends before its first step.
      for (size_t i = 3; carried && i < b.size(); i += 4) b[i] = 0;
      return b;
    };
    IDirectDrawSurface* expected = Make(c.edge, c.edge, c.to);
    ASSERT_EQ(expected->Blt(&destination, picture, &source, DDBLT_WAIT, nullptr), DD_OK);
    IDirectDrawSurface* through = Make(c.edge, c.edge, c.to);
    // The public path comes first, with Blt taking the memory, pitch and row pairing from the
    // surface. The loop below then hands the same things to ScaleRect once per variant.
    ASSERT_EQ(through->Blt(&destination, client, &source, DDBLT_WAIT, nullptr), DD_OK);
    EXPECT_TRUE(bytesOf(through) == bytesOf(expected)) << c.from.bits << "-bit " << c.width << "x" << rows << " into " << c.edge;
    platform::Surface* from = platform::Surface::From(client);
    for (const platform::Lanes lanes : g_bltLanes) {
      IDirectDrawSurface* to = Make(c.edge, c.edge, c.to);
      platform::ScaleScratch scratch;
      // RowShift has to go along with the pitch and layout, which describe the memory rows alone.
      // Without it a paired source would be read as if each surface row had a memory row of its
      // own, running past the end of the memory.
      platform::ScaleRect(*platform::Surface::From(to), destination, from->Pixels(), from->Pitch(), from->Layout(),
                          source, scratch, lanes, from->RowShift());
      EXPECT_TRUE(bytesOf(to) == bytesOf(expected))
          << platform::LanesName(platform::Resolve(lanes, platform::Lanes::kAvx512)) << ", " << c.from.bits << "-bit " << c.width << "x" << rows << " into " << c.edge;
    }
    EXPECT_TRUE(memory == before) << "the caller's memory is only read";
  }
}

// The caller's memory is never written: a surface pointed at it refuses to be drawn on, locks only
// to read (and not at all with paired rows), keeps its bytes through a restore, and makes no texture
// or device. A surface that a texture was made from keeps its own pixels.
TEST_F(SurfaceTest, CallerMemoryIsOnlyRead) {
  // 64 pixels of 3 bytes in 8 rows, 1536 bytes in all, filled with one value so that any write
  // shows when compared with the copy.
  std::vector<uint8_t> memory(64 * 3 * 8, 0x77);
  const std::vector<uint8_t> before = memory;
  IDirectDrawSurface* client = Make(4, 4, g_bgr24);
  DDSURFACEDESC desc = Template(64, 8, &g_bgr24);
  desc.dwFlags = DDSD_LPSURFACE | DDSD_PITCH | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  desc.lPitch = 64 * 3;
  desc.lpSurface = memory.data();
  DDSURFACEDESC bad = desc;
  // One byte less than the 192 that a row of pixels takes, so rows would overlap. A pitch of
  // exactly 192 is accepted below.
  bad.lPitch = 64 * 3 - 1;
  EXPECT_EQ(client->SetSurfaceDesc(&bad, 0), DDERR_INVALIDPARAMS);
  bad = desc;
  bad.dwFlags &= ~DDSD_PITCH;
  EXPECT_EQ(client->SetSurfaceDesc(&bad, 0), DDERR_INVALIDPARAMS);
  EXPECT_EQ(client->SetSurfaceDesc(&desc, 1), DDERR_INVALIDPARAMS);
  ASSERT_EQ(client->SetSurfaceDesc(&desc, 0), DD_OK);

  DDSURFACEDESC locked;
  std::memset(&locked, 0, sizeof locked);
  locked.dwSize = sizeof locked;
  EXPECT_EQ(client->Lock(nullptr, &locked, DDLOCK_WAIT, nullptr), DDERR_UNSUPPORTED);
  ASSERT_EQ(client->Lock(nullptr, &locked, DDLOCK_WAIT | DDLOCK_READONLY, nullptr), DD_OK);
  // The lock returns the caller's own pointer and pitch, not a copy, which is why a lock without
  // DDLOCK_READONLY is refused.
  EXPECT_EQ(locked.lpSurface, memory.data());
  EXPECT_EQ(locked.lPitch, 64 * 3);
  EXPECT_EQ(locked.dwWidth, 64u);
  EXPECT_EQ(locked.dwHeight, 8u);
  EXPECT_EQ(client->Unlock(nullptr), DD_OK);

  IDirectDrawSurface* other = Make(64, 8, g_bgr24);
  EXPECT_EQ(client->Blt(nullptr, other, nullptr, DDBLT_WAIT, nullptr), DDERR_UNSUPPORTED);
  HDC dc = nullptr;
  EXPECT_EQ(client->GetDC(&dc), DDERR_CANTCREATEDC);
  // Restore has to clear the lost state without touching the memory, which the comparison with
  // before further down confirms.
  platform::Surface::From(client)->MarkLost();
  EXPECT_EQ(client->Restore(), DD_OK);
  EXPECT_EQ(client->IsLost(), DD_OK);

  desc.dwFlags |= DDSD_ROWPAIRS;
  // The memory stays at 8 rows; paired, they stand for 16 surface rows, so the height doubles
  // while pitch and pointer remain.
  desc.dwHeight = 16;
  ASSERT_EQ(client->SetSurfaceDesc(&desc, 0), DD_OK);
  // A lock describes a surface by one pointer and one pitch, with row y at y * pitch. Paired rows
  // do not fit that, since rows 0 and 1 share the same bytes. Blitting from the surface still
  // works.
  EXPECT_EQ(client->Lock(nullptr, &locked, DDLOCK_WAIT | DDLOCK_READONLY, nullptr), DDERR_UNSUPPORTED);
  EXPECT_EQ(other->Blt(nullptr, client, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  EXPECT_TRUE(memory == before);

  IDirect3DRM* rm = nullptr;
  ASSERT_EQ(Direct3DRMCreate(&rm), D3DRM_OK);
  IDirect3DRMTexture* texture = nullptr;
  EXPECT_EQ(rm->CreateTextureFromSurface(client, &texture), D3DRMERR_BADOBJECT);
  ASSERT_EQ(rm->CreateTextureFromSurface(other, &texture), D3DRM_OK);
  // The texture made from this surface is still alive, and swapping the pixels under it is
  // refused. The call therefore has to come before texture->Release().
  EXPECT_EQ(other->SetSurfaceDesc(&desc, 0), DDERR_SURFACEBUSY);
  texture->Release();
  rm->Release();
}

TEST_F(SurfaceTest, BltConvertsBetweenFormatsAndHonoursRectangles) {
  IDirectDrawSurface* from = Make(4, 4, g_rgb32);
  Fill(from, [](DWORD x, DWORD y) { return x < 2 && y < 2 ? 0x000000FFu : 0x00FF0000u; });  // red top-left, blue
  IDirectDrawSurface* to = Make(6, 6, g_bgr24);
  Fill(to, [](DWORD, DWORD) { return 0x777777u; });
  // The 2x2 source rectangle is entirely red with blue right beside it, and it grows to 4x3.
  // Interpolation must hold at the rectangle's edge and not the surface's, or blue would bleed
  // into the result.
  RECT source{0, 0, 2, 2}, destination{1, 2, 5, 5};
  ASSERT_EQ(to->Blt(&destination, from, &source, DDBLT_WAIT, nullptr), DD_OK);
  for (DWORD y = 0; y < 6; ++y)
    for (DWORD x = 0; x < 6; ++x) {
      bool inside = x >= 1 && x < 5 && y >= 2 && y < 5;
      // Red is 0x0000FF in g_rgb32 and 0xFF0000 in g_bgr24, so the inside value also proves that
      // the channels are reordered and not copied byte for byte.
      EXPECT_EQ(Pixel(to, x, y), inside ? 0xFF0000u : 0x777777u) << x << "," << y;
    }
  // 5-6-5 white from 32-bit white, and back.
  IDirectDrawSurface* white = Make(2, 2, g_bgr32);
  Fill(white, [](DWORD, DWORD) { return 0x00FFFFFFu; });
  IDirectDrawSurface* sixteen = Make(3, 3, g_565);
  ASSERT_EQ(sixteen->Blt(nullptr, white, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  EXPECT_EQ(Pixel(sixteen, 1, 1), 0xFFFFu);
  // Going back, the largest 5-bit and 6-bit levels must expand to 255. A plain shift would turn 31
  // into 248 and white into a light grey.
  ASSERT_EQ(white->Blt(nullptr, sixteen, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  EXPECT_EQ(Pixel(white, 1, 1), 0x00FFFFFFu);
}

TEST_F(SurfaceTest, RepeatedBltOfTheSameSizesAllocatesNothing) {
  for (const Format& f : {g_bgr24, g_bgr32, g_565}) {
    IDirectDrawSurface* from = Make(720, 480, f);
    IDirectDrawSurface* to = Make(512, 512, f);
    // This first blit is left out of the count, so whatever has to be allocated for these sizes
    // can be set up here and reused by the next two.
    ASSERT_EQ(to->Blt(nullptr, from, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    alloccount::Start();
    // The results are not checked here, because a gtest check between Start and Stop could
    // allocate memory itself and disturb the count.
    to->Blt(nullptr, from, nullptr, DDBLT_WAIT, nullptr);
    to->Blt(nullptr, from, nullptr, DDBLT_WAIT, nullptr);
    EXPECT_EQ(alloccount::Stop(), 0) << f.bits;
  }
}

TEST_F(SurfaceTest, BltRefusesBadRectanglesAndBusySurfaces) {
  IDirectDrawSurface* a = Make(8, 8, g_bgr24);
  IDirectDrawSurface* b = Make(8, 8, g_bgr24);
  // In order: past the right edge, a negative left, zero width, and left beyond right. Each is
  // tried as destination and as source.
  RECT bad[] = {{0, 0, 9, 8}, {-1, 0, 4, 4}, {4, 4, 4, 8}, {5, 0, 3, 8}};
  for (RECT& r : bad) {
    EXPECT_EQ(a->Blt(&r, b, nullptr, DDBLT_WAIT, nullptr), DDERR_INVALIDRECT);
    EXPECT_EQ(a->Blt(nullptr, b, &r, DDBLT_WAIT, nullptr), DDERR_INVALIDRECT);
  }
  EXPECT_EQ(a->Blt(nullptr, nullptr, nullptr, DDBLT_WAIT, nullptr), DDERR_INVALIDPARAMS);
  // Locks the source, not the target: a lock on either takes part in the blit, and here the
  // source's alone is enough to refuse it.
  DDSURFACEDESC d = Locked(b);
  (void)d;
  EXPECT_EQ(a->Blt(nullptr, b, nullptr, DDBLT_WAIT, nullptr), DDERR_SURFACEBUSY);
  b->Unlock(nullptr);
  // Onto itself, overlapping: the result is as if read from a copy.
  Fill(a, [](DWORD x, DWORD) { return x * 0x101010u; });
  // The rectangles share columns 2 and 3. Copying in place from left to right would overwrite
  // column 2 with 0 before it is read for column 4, which must end up as 0x020202.
  RECT left{0, 0, 4, 8}, right{2, 0, 6, 8};
  EXPECT_EQ(a->Blt(&right, a, &left, DDBLT_WAIT, nullptr), DD_OK);
  for (DWORD x = 2; x < 6; ++x) EXPECT_EQ(Pixel(a, x, 3), (x - 2) * 0x101010u);
}

TEST_F(SurfaceTest, PatBltFillsTheClippedRectangleBlackAndNothingElse) {
  for (const Format& f : {g_bgr24, g_bgr32, g_565}) {
    IDirectDrawSurface* s = Make(10, 6, f);
    // Mark the pitch padding too, to see that the fill stays inside the pixels.
    DDSURFACEDESC d = Locked(s);
    for (DWORD y = 0; y < 6; ++y) std::memset(static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch, 0x5A, d.lPitch);
    s->Unlock(nullptr);
    HDC dc = nullptr;
    ASSERT_EQ(s->GetDC(&dc), DD_OK);
    ASSERT_NE(dc, nullptr);
    // A device context excludes a lock until it is released, the reverse of the rule that a locked
    // surface gives out no context.
    EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_SURFACEBUSY);
    EXPECT_TRUE(PatBlt(dc, 7, -2, 100, 4, BLACKNESS));  // clipped to x 7..9, y 0..1
    EXPECT_FALSE(PatBlt(dc, 0, 0, 1, 1, 0x00FF0062));   // other raster operations are not ours
    EXPECT_EQ(s->ReleaseDC(dc), DD_OK);
    EXPECT_EQ(s->ReleaseDC(dc), DDERR_NODC);
    EXPECT_FALSE(PatBlt(dc, 0, 0, 10, 6, BLACKNESS)) << "a released DC no longer draws";
    d = Locked(s);
    const DWORD bytes = f.bits / 8;
    for (DWORD y = 0; y < 6; ++y)
      for (DWORD i = 0; i < static_cast<DWORD>(d.lPitch); ++i) {
        // The loop counts bytes over the full pitch. For 24 bits the black part of rows 0 and 1 is
        // bytes 21 to 29, and byte 30 is already padding that must keep its 0x5A.
        bool black = y < 2 && i >= 7 * bytes && i < 10 * bytes;
        EXPECT_EQ(static_cast<uint8_t*>(d.lpSurface)[y * d.lPitch + i], black ? 0 : 0x5A)
            << f.bits << " " << y << "," << i;
      }
    s->Unlock(nullptr);
  }
  EXPECT_FALSE(PatBlt(nullptr, 0, 0, 1, 1, BLACKNESS));
}

TEST_F(SurfaceTest, LostSurfacesRefuseWorkUntilRestored) {
  IDirectDrawSurface* s = Make(4, 4, g_bgr32);
  IDirectDrawSurface* other = Make(4, 4, g_bgr32);
  EXPECT_EQ(s->IsLost(), DD_OK);
  MarkSurfaceLost(s);
  EXPECT_EQ(s->IsLost(), DDERR_SURFACELOST);
  DDSURFACEDESC d;
  std::memset(&d, 0, sizeof d);
  d.dwSize = sizeof d;
  EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_SURFACELOST);
  HDC dc = nullptr;
  EXPECT_EQ(s->GetDC(&dc), DDERR_SURFACELOST);
  EXPECT_EQ(s->Blt(nullptr, other, nullptr, DDBLT_WAIT, nullptr), DDERR_SURFACELOST);
  // A lost source stops the blit just as a lost target does in the line before, although this
  // target is intact.
  EXPECT_EQ(other->Blt(nullptr, s, nullptr, DDBLT_WAIT, nullptr), DDERR_SURFACELOST);
  EXPECT_EQ(s->Restore(), DD_OK);
  EXPECT_EQ(s->IsLost(), DD_OK);
  EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
  s->Unlock(nullptr);
  // The seam can report a lost surface without one.
  PlatformSeam seam;
  // Calls are counted from here, so the earlier IsLost calls do not matter. The first passes, the
  // second reports the error and the third passes again: the failure happens once and leaves the
  // surface's real state alone.
  seam.FailNth("IDirectDrawSurface::IsLost", 2, DDERR_SURFACELOST);
  EXPECT_EQ(s->IsLost(), DD_OK);
  EXPECT_EQ(s->IsLost(), DDERR_SURFACELOST);
  EXPECT_EQ(s->IsLost(), DD_OK);
}

TEST(DirectDraw, CreationAndCooperativeLevel) {
  IDirectDraw* ddraw = reinterpret_cast<IDirectDraw*>(1);
  GUID driver{};
  // A driver GUID is refused, so callers have to pass null for it. The pointer starts non-null to
  // show that the failed call clears it.
  EXPECT_EQ(DirectDrawCreate(&driver, &ddraw, nullptr), DDERR_INVALIDPARAMS);
  EXPECT_EQ(ddraw, nullptr);
  ASSERT_EQ(DirectDrawCreate(nullptr, &ddraw, nullptr), DD_OK);
  EXPECT_NE(GetDesktopWindow(), nullptr);
  EXPECT_EQ(ddraw->SetCooperativeLevel(GetDesktopWindow(), DDSCL_NORMAL), DD_OK);
  // Release returns the remaining reference count; 0 means that setting the cooperative level kept
  // no reference to the object.
  EXPECT_EQ(ddraw->Release(), 0u);
}

}  // namespace
