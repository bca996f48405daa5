// Emptying an interface field: every field owns one reference, and whoever empties it releases
// that reference and sets the field to null, so a field is never released twice.
#pragma once

template <class T>
void ReleaseField(T*& field) {
  if (field) {
    field->Release();
    field = nullptr;
  }
}
