// Frame rendering: texture upload, one pass or eight jittered passes averaged in the accumulation
// buffer, and the output region written once at the end from the render and the background.
#include <algorithm>
#include <cstring>

#include "diag/diag.h"
#include "render/accumulation.h"
#include "pixels/lock_whole.h"
#include "render/jitter.h"
#include "pixels/drawn_runs.h"
#include "pixels/pixel_rows.h"
#include "pixels/rgba_rows.h"
#include "pixels/transfer.h"
#include "platform/fill.h"
#include "platform/lanes.h"
#include "platform/workers.h"
#include "render/scene_effect.h"

const JitterOffset g_jitterOffsets[8] = {
    {-0.334818, 0.435331}, {0.286438, -0.393495}, {0.459462, 0.141540},  {-0.414498, -0.192829},
    {-0.183790, 0.082102}, {-0.079263, -0.317383}, {0.102254, 0.299133}, {0.164216, -0.054399},
};

namespace {

constexpr const char* g_renderFailure = "A failure occured while rendering scene.%s";
// The code a failed pixel transfer or a missing texture is reported with; it has the default text.
constexpr HRESULT g_transferFailure = 1;

int Fail(HRESULT code) {
  TraceMessage(g_renderFailure, ErrorText(code));
  return 0;
}

using accumulation::AddBytes;
using accumulation::DivideSums;
using accumulation::LockForSums;
using accumulation::StoreBytes;

// Pixels of RGBA background rows converted at a time for the sums.
constexpr LONG kRgbaPiece = 256;

// Sums of pixels joining the covered area: `times` passes of the background before this one's
// bytes (null: this pass saw black).
void JoinBytes(uint16_t* __restrict sums, const uint8_t* __restrict background, const uint8_t* bytes, size_t count,
               uint16_t times) {
  if (!bytes) {
    for (size_t k = 0; k < count; ++k) sums[k] = static_cast<uint16_t>(times * background[k]);
    return;
  }
  for (size_t k = 0; k < count; ++k) sums[k] = static_cast<uint16_t>(times * background[k] + bytes[k]);
}
bool Empty(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// The smallest rectangle that covers both; an empty one adds nothing.
RECT Union(const RECT& a, const RECT& b) {
  if (Empty(b)) return a;
  if (Empty(a)) return b;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

}  // namespace

int SceneEffect::UpdateTime(double effectTime) {
  const HRESULT hr = UpdateScene(effectTime);
  if (hr == 0) return 1;
  TraceMessage("A failure occured while updating transformation.%s", ErrorText(hr));
  return 0;
}

int SceneEffect::RenderFrame(uint8_t* outputBits, const uint8_t* textureSource, const uint8_t* backgroundSource) {
  if (sceneBuilt == 0) return 0;
  // A built scene implies a render target, device and viewport; a caller that ignored a failed
  // PrepareTargets gets a failed frame rather than a null dereference.
  if (!renderSurface || !viewport) return Fail(g_transferFailure);
  // A surface that cannot be brought back: the frame counts as done, nothing is drawn.
  if (!RestoreSurfaces()) return 1;

  HRESULT hr;
  if (textureSource) {
    if (!textureSurface || !texture) return Fail(g_transferFailure);
    const pixels::TextureFill fill = {ddraw,       renderSurface, textureSurface,
                                      textureSize, surfaceDesc.ddpfPixelFormat, &clipSurface};
    if ((hr = pixels::FillTexture(pixels::RegionRows(frame, textureSource), fill)) != 0) return Fail(hr);
    if ((hr = texture->Changed(TRUE, FALSE)) != 0) return Fail(hr);
  }

  // Rows that never reach the host are neither drawn on nor rendered: in field mode that is half
  // the target. The rows that are rendered come out as in a render of all rows.
  const DWORD kept = KeptRows();
  if (kept != renderedRows) {
    if ((hr = viewport->SetRenderedRows(kept)) != 0) return Fail(hr);
    renderedRows = kept;
  }

  // The target never holds the background: the viewport records which pixels the net drew, and
  // the output takes the rest from the background clip (or black) when it is written, once, after
  // the last call that can fail. So only the depth buffer is ever cleared.
  D3DRMDRAWNPIXELS drawn = {nullptr, 0, 0, 0};
  const bool buffered = accumBuffer && accumWidth >= width && accumHeight >= height;
  if (!antialias || !buffered) {
    if ((hr = viewport->Clear(D3DRMCLEAR_ZBUFFER)) != 0 || (hr = viewport->Render(scene)) != 0 ||
        (hr = viewport->GetDrawnPixels(&drawn)) != 0)
      return Fail(hr);
    if (!Compose(outputBits, backgroundSource, drawn)) return Fail(g_transferFailure);
    return 1;
  }

  D3DVALUE left, right, bottom, top;
  if ((hr = viewport->GetPlane(&left, &right, &bottom, &top)) != 0) return Fail(hr);
  // The plane spans W pixels across and H up; dividing by the larger keeps each offset within a
  // pixel in both directions.
  const DWORD viewWidth = viewport->GetWidth();
  const DWORD viewHeight = viewport->GetHeight();
  const DWORD larger = std::max(viewWidth, viewHeight);
  const double planeWidth = static_cast<double>(right) - static_cast<double>(left);
  const double planeHeight = static_cast<double>(top) - static_cast<double>(bottom);
  const double perPixel = 1.0 / static_cast<double>(larger);
  // Only 24-bit targets are averaged; on the others the output is the last pass over the
  // background. Sums are kept only where some pass drew; everywhere else every pass saw the
  // background, whose average is itself.
  const bool summed = surfaceDesc.ddpfPixelFormat.dwRGBBitCount == 24;
  D3DRMPLANE planes[8];
  for (int pass = 0; pass < 8; ++pass) {
    const double ox = (planeWidth * g_jitterOffsets[pass].dx) * perPixel;
    const double oy = (g_jitterOffsets[pass].dy * planeHeight) * perPixel;
    planes[pass] = D3DRMPLANE{static_cast<D3DVALUE>(left - ox), static_cast<D3DVALUE>(right - ox),
                              static_cast<D3DVALUE>(bottom - oy), static_cast<D3DVALUE>(top - oy)};
  }
  if (summed) return RenderSummed(outputBits, backgroundSource, kept, planes);
  for (const D3DRMPLANE& plane : planes) {
    viewport->SetPlane(plane.left, plane.right, plane.bottom, plane.top);
    if ((hr = viewport->Clear(D3DRMCLEAR_ZBUFFER)) != 0 || (hr = viewport->Render(scene)) != 0 ||
        (hr = viewport->GetDrawnPixels(&drawn)) != 0) {
      // The next frame must start from the same plane.
      viewport->SetPlane(left, right, bottom, top);
      return Fail(hr);
    }
  }
  if ((hr = viewport->SetPlane(left, right, bottom, top)) != 0) {
    // The frame fails, but the plane is tried once more: a plane left moved would shift every later
    // frame, and the next anti-aliased one would take it for the saved plane.
    viewport->SetPlane(left, right, bottom, top);
    return Fail(hr);
  }
  if (!Compose(outputBits, backgroundSource, drawn)) return Fail(g_transferFailure);
  return 1;
}

namespace {

// What the callback of an averaged frame's passes needs: see RenderSummed.
struct SummedFrame {
  SceneEffect* effect;
  uint8_t* outputBits;
  const uint8_t* backgroundSource;
  DWORD kept;
  bool readable[8];  // the passes the sums take
  bool swapped;      // the target's bytes are red first, the host's blue first
  LONG width, height;
  bool resolveInBands;
  SceneEffect::PassSums sums;  // the whole frame's, for a resolve after the bands
};

}  // namespace

// The eight passes drawn a band of rows at a time, each band's passes added into its sums and the
// band's output rows resolved while its depth, colour and sums are still in the caches.
int SceneEffect::RenderSummed(uint8_t* outputBits, const uint8_t* backgroundSource, DWORD kept,
                              const D3DRMPLANE (&planes)[8]) {
  SummedFrame passes{this, outputBits, backgroundSource, kept, {}, false, 0, 0, false, {{0, 0, 0, 0}, 0}};
  // Each pass's read of the target is granted by a lock, as every read of a surface is; a pass
  // that is refused is missing from the sums, and the frame goes on with the others.
  int readable = 0;
  for (bool& pass : passes.readable) {
    DDSURFACEDESC desc;
    pass = LockForSums(renderSurface, &desc, DDLOCK_WAIT | DDLOCK_READONLY);
    if (!pass) continue;
    UnlockWhole(renderSurface);
    passes.swapped = pixels::ChooseLayout(desc.ddpfPixelFormat) == pixels::Layout::k24Swapped;
    passes.width = static_cast<LONG>(desc.dwWidth);
    passes.height = static_cast<LONG>(desc.dwHeight);
    ++readable;
  }
  // Not one pass could be read: there is no picture to average.
  if (readable == 0) return Fail(g_transferFailure);
  passes.resolveInBands = ResolvesInBands(outputBits, backgroundSource);
  const auto callback = [](void* context, const D3DRMPASSBAND* band) {
    SummedFrame& f = *static_cast<SummedFrame*>(context);
    // The sums' covered area before and after this pass, and the passes summed before it.
    PassSums sums = {{0, 0, 0, 0}, 0};
    SumStep step = {{0, 0, 0, 0}, {0, 0, 0, 0}, 0};
    const DWORD last = std::min<DWORD>(band->pass, 7);
    for (DWORD k = 0; k <= last; ++k) {
      if (!f.readable[k]) continue;
      RECT grown = Union(sums.covered, band->touched[k]);
      grown.right = std::min<LONG>({grown.right, f.width, static_cast<LONG>(band->drawn.width)});
      grown.bottom = std::min<LONG>({grown.bottom, f.height, static_cast<LONG>(band->drawn.height)});
      step = SumStep{sums.covered, grown, static_cast<uint16_t>(sums.passes)};
      sums.covered = grown;
      ++sums.passes;
    }
    if (band->pass < 8) {
      if (f.readable[band->pass]) f.effect->SumRows(step, *band, f.swapped, f.backgroundSource, f.kept);
      return;
    }
    if (!f.resolveInBands) {
      // Every band knows the whole frame's sums; the first keeps them for the resolve afterwards.
      if (band->rowBegin == 0) f.sums = sums;
      return;
    }
    // Surface row r reaches the host as row r, or in field mode (even rows kept) row r / 2.
    const bool field = f.effect->frame.Field();
    const int32_t first = static_cast<int32_t>(field ? (band->rowBegin + 1) / 2 : band->rowBegin);
    const int32_t end = static_cast<int32_t>(field ? (band->rowEnd + 1) / 2 : band->rowEnd);
    f.effect->ResolveArea(f.outputBits, sums, f.backgroundSource, first, end);
  };
  if (HRESULT hr = viewport->RenderPasses(scene, 8, planes, callback, &passes)) return Fail(hr);
  if (!passes.resolveInBands) ResolveArea(outputBits, passes.sums, backgroundSource, 0, OutputRows());
  return 1;
}

int SceneEffect::Compose(uint8_t* outputBits, const uint8_t* backgroundSource, const D3DRMDRAWNPIXELS& drawn) {
  return pixels::ComposeImage(renderSurface, pixels::RegionRows(frame, outputBits),
                              backgroundSource ? backgroundSource + frame.regionOffset : nullptr, drawn);
}

DWORD SceneEffect::KeptRows() const {
  // An odd height takes the last surface row for the last field row on 16-bit targets: all rows.
  if (!frame.Field() || height % 2 != 0) return D3DRMROWS_ALL;
  return pixels::ChooseLayout(surfaceDesc.ddpfPixelFormat) == pixels::Layout::k16 ? D3DRMROWS_ODD : D3DRMROWS_EVEN;
}

// Adds one pass to the sums of the band's rows over `step.grown`, the covered area `step.old` grown
// by the pass's touched rectangle: the target's bytes where the pass drew, the background's (host
// order, 0 for black) elsewhere. Pixels that join the covered area saw the background in every
// pass before this one, so their sums start from that many times the background byte. Only 24-bit
// targets are accumulated; the buffer holds three 16-bit counters a pixel in the host's channel
// order, rows of the target's width packed densely.
void SceneEffect::SumRows(const SumStep& step, const D3DRMPASSBAND& band, bool swapped,
                          const uint8_t* backgroundSource, DWORD kept) {
  const D3DRMDRAWNPIXELS& drawn = band.drawn;
  if (!drawn.bits) return;
  {
    const RECT old = step.old;
    const bool hadOld = !Empty(old);
    const RECT grown = step.grown;
    const size_t rowBytes = static_cast<size_t>(width) * 3u;
    const uint16_t before = step.before;
    const auto sumRow = [&](LONG r) {
      if (!RowKept(kept, r)) return;
      const uint8_t* row = band.color + static_cast<ptrdiff_t>(r) * band.pitch;
      uint16_t* s = accumBuffer + static_cast<size_t>(r) * rowBytes;
      const uint64_t* bits = drawn.bits + static_cast<size_t>(r) * drawn.wordsPerRow;
      const bool rowOld = hadOld && r >= old.top && r < old.bottom;
      const LONG oldBegin = rowOld ? old.left : 0, oldEnd = rowOld ? old.right : 0;
      // The background's row for surface row r, or null for black.
      const uint8_t* hostRow = backgroundSource ? backgroundSource + frame.regionOffset +
                                                      static_cast<ptrdiff_t>(frame.Field() ? r / 2 : r) * frame.stride
                                                : nullptr;
      // The background's 24-bit pixels from pixel hostFrom on: the row itself, or for RGBA rows a
      // piece of it converted (see below).
      const uint8_t* host = hostRow;
      LONG hostFrom = 0;
      uint8_t hostPiece[kRgbaPiece * 3];
      const auto hostAt = [&](LONG x) { return host + static_cast<size_t>(x - hostFrom) * 3u; };
      // Pixels [begin, end) take `bytes` (host order, from pixel begin on; null: black): added where
      // the sums are, joining elsewhere.
      auto take = [&](LONG begin, LONG end, const uint8_t* bytes) {
        auto join = [&](LONG from, LONG to) {
          if (from >= to) return;
          uint16_t* at = s + static_cast<size_t>(from) * 3u;
          const size_t count = static_cast<size_t>(to - from) * 3u;
          const uint8_t* value = bytes ? bytes + static_cast<size_t>(from - begin) * 3u : nullptr;
          if (!host || before == 0) {
            if (value)
              StoreBytes(at, value, count);
            else
              platform::FillZero(at, count * sizeof(uint16_t));
          } else {
            JoinBytes(at, hostAt(from), value, count, before);
          }
        };
        const LONG addFrom = std::max(begin, oldBegin), addTo = std::min(end, oldEnd);
        if (addFrom >= addTo) {
          join(begin, end);
          return;
        }
        join(begin, addFrom);
        if (bytes)
          AddBytes(s + static_cast<size_t>(addFrom) * 3u, bytes + static_cast<size_t>(addFrom - begin) * 3u,
                   static_cast<size_t>(addTo - addFrom) * 3u);
        join(addTo, end);
      };
      const auto run = [&](int32_t begin, int32_t end, bool set) {
        if (!set) {
          take(begin, end, host ? hostAt(begin) : nullptr);
        } else if (!swapped) {
          take(begin, end, row + static_cast<size_t>(begin) * 3u);
        } else {
          // A red-first target's bytes in the host's order, a piece at a time.
          constexpr int32_t kPiece = 256;
          uint8_t piece[kPiece * 3];
          for (int32_t at = begin; at < end; at += kPiece) {
            const int32_t count = std::min(kPiece, end - at);
            pixels::From24SwappedToHost(piece, row + static_cast<size_t>(at) * 3u, count);
            take(at, at + count, piece);
          }
        }
      };
      if (!hostRow || frame.layout != pixels::HostLayout::kRgba32) {
        pixels::ForEachRun(bits, grown.left, grown.right, run);
        return;
      }
      if (sumsBackground) {
        // Only the pixels joining the covered area are converted: the rest were when they joined.
        uint8_t* converted = sumsBackground + static_cast<size_t>(r) * rowBytes;
        const auto convert = [&](LONG from, LONG to) {
          if (from < to) pixels::RgbaToHost(converted + static_cast<size_t>(from) * 3u, hostRow + static_cast<size_t>(from) * 4u, to - from);
        };
        if (rowOld) {
          convert(grown.left, oldBegin);
          convert(oldEnd, grown.right);
        } else {
          convert(grown.left, grown.right);
        }
        host = converted;
        pixels::ForEachRun(bits, grown.left, grown.right, run);
        return;
      }
      // RGBA background rows join the sums as 24-bit pixels, a piece of the row at a time: every
      // step is per byte, so the runs may be cut where the pieces end.
      host = hostPiece;
      for (LONG from = grown.left; from < grown.right; from += kRgbaPiece) {
        const LONG to = std::min<LONG>(grown.right, from + kRgbaPiece);
        pixels::RgbaToHost(hostPiece, hostRow + static_cast<size_t>(from) * 4u, to - from);
        hostFrom = from;
        pixels::ForEachRun(bits, from, to, run);
      }
    };
    const LONG first = std::max<LONG>(grown.top, static_cast<LONG>(band.rowBegin));
    const LONG end = std::min<LONG>(grown.bottom, static_cast<LONG>(band.rowEnd));
    for (LONG r = first; r < end; ++r) sumRow(r);
  }
}

// Writes the output region: the average of the passes that were accumulated over the covered
// area, and outside it the background (or black), which every pass saw there. Both host layouts
// walk the rows alike; they differ in the bytes a pixel takes and in how a pixel is written.
void SceneEffect::ResolveArea(uint8_t* outputBits, const PassSums& sums, const uint8_t* backgroundSource,
                              int32_t firstRow, int32_t endRow) {
  if (width <= 0 || height <= 0) return;
  const uint16_t divisor = static_cast<uint16_t>(sums.passes);
  if (frame.layout == pixels::HostLayout::kRgba32) {
    ResolveRows(
        outputBits, sums, backgroundSource, firstRow, endRow, 4,
        [](uint8_t* to, const uint8_t* from, int32_t count) {
          if (from)
            pixels::RgbaOpaque(to, from, count);
          else
            pixels::RgbaBlack(to, count);
        },
        [divisor](uint8_t* to, const uint16_t* rowOfSums, int32_t count) {
          pixels::ThroughHost(to, 4, reinterpret_cast<const uint8_t*>(rowOfSums), 6, count,
                              [divisor](uint8_t* d, const uint8_t* s, int32_t n) {
                                DivideSums(d, reinterpret_cast<const uint16_t*>(s), static_cast<size_t>(n) * 3u,
                                           divisor);
                              },
                              pixels::HostToRgba);
        });
    return;
  }
  ResolveRows(
      outputBits, sums, backgroundSource, firstRow, endRow, 3,
      [](uint8_t* to, const uint8_t* from, int32_t count) {
        if (from)
          std::memcpy(to, from, static_cast<size_t>(count) * 3u);
        else
          platform::FillZero(to, static_cast<size_t>(count) * 3u);
      },
      [divisor](uint8_t* to, const uint16_t* rowOfSums, int32_t count) {
        DivideSums(to, rowOfSums, static_cast<size_t>(count) * 3u, divisor);
      });
}

// The output rows [firstRow, endRow) in turn: `background(to, from, pixels)` outside the covered
// area (`from` null for black), `average(to, sums, pixels)` inside it. The sums hold three counters
// a pixel.
template <class Background, class Average>
void SceneEffect::ResolveRows(uint8_t* outputBits, const PassSums& sums, const uint8_t* backgroundSource,
                              int32_t firstRow, int32_t endRow, size_t pixelBytes, Background background,
                              Average average) {
  const bool field = frame.Field();
  const RECT& c = sums.covered;
  const bool any = sums.passes > 0 && !Empty(c);
  const size_t rowSums = static_cast<size_t>(width) * 3u;
  const int32_t begin = any ? c.left : 0, end = any ? c.right : 0;
  // In field mode the first row of each pair is the one rendered (24-bit targets keep the even rows).
  for (int64_t k = std::max(firstRow, 0); k < std::min(endRow, OutputRows()); ++k) {
    const int64_t r = field ? 2 * k : k;
    uint8_t* out = outputBits + frame.regionOffset + k * frame.stride;
    const uint8_t* host = backgroundSource ? backgroundSource + frame.regionOffset + k * frame.stride : nullptr;
    if (!any || r < c.top || r >= c.bottom) {
      background(out, host, width);
      continue;
    }
    const size_t beginByte = static_cast<size_t>(begin) * pixelBytes, endByte = static_cast<size_t>(end) * pixelBytes;
    background(out, host, begin);
    average(out + beginByte, accumBuffer + static_cast<size_t>(r) * rowSums + static_cast<size_t>(begin) * 3u,
            end - begin);
    background(out + endByte, host ? host + endByte : nullptr, width - end);
  }
}

int32_t SceneEffect::OutputRows() const {
  return frame.Field() ? static_cast<int32_t>((static_cast<int64_t>(height) + 1) / 2) : height;
}

// The output's rows may be written a band at a time, in any order and on several threads, unless
// the output overlaps the background other than row for row: then only the order of one thread
// gives the bytes it always gave.
bool SceneEffect::ResolvesInBands(const uint8_t* outputBits, const uint8_t* backgroundSource) const {
  const int64_t outRows = OutputRows();
  if (!backgroundSource || backgroundSource == outputBits || outRows <= 0) return true;
  const size_t pixelBytes = frame.layout == pixels::HostLayout::kRgba32 ? 4 : 3;
  const uintptr_t out = reinterpret_cast<uintptr_t>(outputBits), back = reinterpret_cast<uintptr_t>(backgroundSource);
  const uintptr_t bytes = static_cast<uintptr_t>(frame.regionOffset + (outRows - 1) * frame.stride) + width * pixelBytes;
  return out + bytes <= back || back + bytes <= out;
}
