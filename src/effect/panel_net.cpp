/*
 * Holds the constant geometry of a cross of five square panels and turns it into retained-mode
 * objects. Each row of the record table joins the shared vertices, normals and texture coordinates
 * with its own face block and hinge. BuildPanelMesh moves a panel's hinge point to the mesh origin
 * and AddHingeKeys holds the frame at that same point, so both must be given the same row. A
 * non-zero result ends a function's work early and is handed back to the caller.
 */
#include "effect/panel_net.h"

namespace {

// The grid runs up each column first: i + 1 is one unit up, i + 4 one unit right. Vertex 6 is
// (-1.5 + 1, -1.5 + 2), so (-0.5, 0.5).
constexpr D3DVECTOR NetVertex(int i) {
  return {-1.5f + static_cast<float>(i / 4), -1.5f + static_cast<float>(i % 4), 0.0f};
}

// A flap turns a little less than a right angle, so that folded flaps never meet edge on edge.
constexpr D3DVALUE kFoldAngle = 1.570795f;

}  // namespace

const D3DVECTOR g_netVertices[kNetVertexCount] = {
    NetVertex(0),  NetVertex(1),  NetVertex(2),  NetVertex(3),  NetVertex(4),  NetVertex(5),
    NetVertex(6),  NetVertex(7),  NetVertex(8),  NetVertex(9),  NetVertex(10), NetVertex(11),
    NetVertex(12), NetVertex(13), NetVertex(14), NetVertex(15),
};

const D3DVECTOR g_netNormals[kNetNormalCount] = {{0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 1.0f}};

// The reversed face keeps normal 0 as well; only its winding differs.
const DWORD g_leftFaces[kFaceBlockWords] = {4, 1, 0, 2, 0, 6, 0, 5, 0, 4, 5, 0, 6, 0, 2, 0, 1, 0, 0};
// Vertices 4, 5, 9, 8 are (-0.5, -1.5), (-0.5, -0.5), (0.5, -0.5) and (0.5, -1.5). Edge 5 to 9 is
// shared with the centre panel and is this flap's hinge.
const DWORD g_bottomFaces[kFaceBlockWords] = {4, 4, 0, 5, 0, 9, 0, 8, 0, 4, 8, 0, 9, 0, 5, 0, 4, 0, 0};
const DWORD g_centreFaces[kFaceBlockWords] = {4, 5, 0, 6, 0, 10, 0, 9, 0, 4, 9, 0, 10, 0, 6, 0, 5, 0, 0};
const DWORD g_topFaces[kFaceBlockWords] = {4, 6, 0, 7, 0, 11, 0, 10, 0, 4, 10, 0, 11, 0, 7, 0, 6, 0, 0};
const DWORD g_rightFaces[kFaceBlockWords] = {4, 9, 0, 10, 0, 14, 0, 13, 0, 4, 13, 0, 14, 0, 10, 0, 9, 0, 0};

// First face: lower-left, upper-left, upper-right, lower-right; second face the reverse.
const UvPair g_panelUVs[kPanelUvCount] = {
    {0.01f, 0.99f}, {0.01f, 0.01f}, {0.99f, 0.01f}, {0.99f, 0.99f},
    {0.99f, 0.99f}, {0.99f, 0.01f}, {0.01f, 0.01f}, {0.01f, 0.99f},
};

// Opposite flaps have opposite axes, so the same positive angle folds all four to the same side of
// the net. The centre row has angle 0 at both keys and never turns.
const PanelRecord g_panelRecords[kPanelCount] = {
    {g_netVertices, kNetVertexCount, g_netNormals, kNetNormalCount, g_leftFaces, g_panelUVs,
     {-0.5f, -0.5f, 0.0f}, {0.0f, 1.0f, 0.0f}, 0.0f, kFoldAngle},
    {g_netVertices, kNetVertexCount, g_netNormals, kNetNormalCount, g_bottomFaces, g_panelUVs,
     {-0.5f, -0.5f, 0.0f}, {-1.0f, 0.0f, 0.0f}, 0.0f, kFoldAngle},
    {g_netVertices, kNetVertexCount, g_netNormals, kNetNormalCount, g_centreFaces, g_panelUVs,
     {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.0f, 0.0f},
    {g_netVertices, kNetVertexCount, g_netNormals, kNetNormalCount, g_topFaces, g_panelUVs,
     {-0.5f, 0.5f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.0f, kFoldAngle},
    {g_netVertices, kNetVertexCount, g_netNormals, kNetNormalCount, g_rightFaces, g_panelUVs,
     {0.5f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 0.0f, kFoldAngle},
};

HRESULT BuildPanelMesh(const PanelRecord& record, IDirect3DRMTexture* texture, IDirect3DRMMeshBuilder* mesh) {
  // The published AddFaces takes writable pointers but only reads the tables.
  if (HRESULT hr = mesh->AddFaces(record.vertexCount, const_cast<D3DVECTOR*>(record.vertices), record.normalCount,
                                  const_cast<D3DVECTOR*>(record.normals), const_cast<DWORD*>(record.faceData),
                                  nullptr))
    return hr;
  if (HRESULT hr = AssignFaceUVs(mesh, texture, record.uvs)) return hr;
  if (HRESULT hr = mesh->SetPerspective(TRUE)) return hr;
  // The hinge origin becomes the mesh's own origin; the frame is kept at the hinge origin, so at
  // angle 0 the panel stands exactly at its place in the net.
  return mesh->Translate(-record.hingeOrigin.x, -record.hingeOrigin.y, -record.hingeOrigin.z);
}

// Relies on the faces coming back in the order of the face block. uvs must hold a pair for every
// vertex of every face: the second face of a panel starts at uvs[4].
HRESULT AssignFaceUVs(IDirect3DRMMeshBuilder* mesh, IDirect3DRMTexture* texture, const UvPair* uvs) {
  IDirect3DRMFaceArray* faces = nullptr;
  if (HRESULT hr = mesh->GetFaces(&faces)) {
    if (faces) faces->Release();
    return hr;
  }
  if (!faces) return 0;
  HRESULT result = 0;
  DWORD pair = 0;  // runs on across faces, never reset
  const DWORD faceCount = faces->GetSize();
  for (DWORD f = 0; f < faceCount && result == 0; ++f) {
    IDirect3DRMFace* face = nullptr;
    result = faces->GetElement(f, &face);
    if (result == 0 && face) {
      result = face->SetTexture(texture);
      // After a failed SetTexture the count is 0, which skips the loop but still reaches the
      // releases below.
      const int vertexCount = result == 0 ? face->GetVertexCount() : 0;
      for (int j = 0; j < vertexCount && result == 0; ++j, ++pair)
        result = face->SetTextureCoordinates(static_cast<DWORD>(j), uvs[pair].u, uvs[pair].v);
    }
    if (face) face->Release();
  }
  faces->Release();
  return result;
}

HRESULT AddHingeKeys(const PanelRecord& record, D3DVALUE time0, D3DVALUE time1, IDirect3DRMAnimation* animation) {
  if (HRESULT hr = animation->SetOptions(D3DRMANIMATION_OPEN | D3DRMANIMATION_LINEARPOSITION |
                                         D3DRMANIMATION_SCALEANDROTATION | D3DRMANIMATION_POSITION))
    return hr;
  // The quaternion helper takes a writable pointer, so the const record's axis is copied first.
  D3DVECTOR axis = record.hingeAxis;
  D3DRMQUATERNION q;
  D3DRMQuaternionFromRotation(&q, &axis, record.angle0);
  if (HRESULT hr = animation->AddRotateKey(time0, &q)) return hr;
  D3DRMQuaternionFromRotation(&q, &axis, record.angle1);
  if (HRESULT hr = animation->AddRotateKey(time1, &q)) return hr;
  const D3DVECTOR& origin = record.hingeOrigin;
  // Equal positions at both times keep the hinge still while the panel turns.
  if (HRESULT hr = animation->AddPositionKey(time0, origin.x, origin.y, origin.z)) return hr;
  return animation->AddPositionKey(time1, origin.x, origin.y, origin.z);
}

HRESULT ClearFrameVisuals(IDirect3DRMFrame* frame) {
  if (!frame) return 0;
  IDirect3DRMVisualArray* visuals = nullptr;
  HRESULT result = frame->GetVisuals(&visuals);
  if (!visuals) return result;
  const DWORD count = result == 0 ? visuals->GetSize() : 0;
  // The index rises while visuals are deleted, so this relies on the fetched array not shrinking
  // along with the frame's own list.
  for (DWORD i = 0; i < count && result == 0; ++i) {
    IDirect3DRMVisual* visual = nullptr;
    result = visuals->GetElement(i, &visual);
    if (result == 0 && visual) result = frame->DeleteVisual(visual);
    if (visual) visual->Release();
  }
  visuals->Release();
  return result;
}
