// Inspect views of DirectDraw objects, and RefCount for every platform object.
#include "platform/views.h"
#include "platform/surface.h"

// Surface state is read or marked lost through the recovered platform object, and reference counts
// through the shared object base.
bool Inspect(IDirectDrawSurface* object, SurfaceView* view) {
  platform::Surface* surface = platform::Surface::From(object);
  if (!surface || !view) return false;
  surface->Describe(&view->desc);
  view->locked = surface->Locked();
  view->lost = surface->Lost();
  view->dcOut = surface->DcOut();
  return true;
}

void MarkSurfaceLost(IDirectDrawSurface* object) {
  if (platform::Surface* surface = platform::Surface::From(object)) surface->MarkLost();
}

ULONG RefCount(IUnknown* object) {
  if (!object) return 0;
  // The cast goes from the interface to the common base, so a foreign object gives 0, just as null
  // does.
  auto* base = dynamic_cast<platform::ObjectBase*>(object);
  return base ? base->Refs() : 0;
}
