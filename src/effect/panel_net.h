// The box net: five unit squares in the plane z = 0 forming a cross (a centre panel and four flaps),
// each a two-faced textured mesh in a frame of its own that turns about the edge the flap shares with
// the centre panel. The tables are constant data; the times of the hinge keys are the build's.
#pragma once

#include <cstdint>

#include "platform/retained.h"

struct UvPair {
  D3DVALUE u, v;
};

// Everything one panel needs: geometry shared by all panels, its own face block, and its hinge.
struct PanelRecord {
  const D3DVECTOR* vertices;
  DWORD vertexCount;
  const D3DVECTOR* normals;
  DWORD normalCount;
  const DWORD* faceData;  // face-data block: per face a count n, then n (vertex, normal) pairs; 0 ends it
  const UvPair* uvs;      // one pair per face vertex, taken in face order
  D3DVECTOR hingeOrigin;  // a point on the hinge line; the panel's frame stays there
  D3DVECTOR hingeAxis;    // rotation axis of the hinge
  D3DVALUE angle0;        // hinge angle (radians) at the first key
  D3DVALUE angle1;        // hinge angle at the second key
};

constexpr int kNetVertexCount = 16;
constexpr int kNetNormalCount = 2;
constexpr int kFaceBlockWords = 19;  // two faces of four pairs, their counts, and the closing 0
constexpr int kPanelUvCount = 8;
constexpr int kPanelCount = 5;

// Vertex i of the 4 x 4 grid sits at x = -1.5 + i / 4, y = -1.5 + i % 4, z = 0.
extern const D3DVECTOR g_netVertices[kNetVertexCount];
// 0: (0, 0, -1), facing the camera; 1: (0, 0, 1), referenced by no face.
extern const D3DVECTOR g_netNormals[kNetNormalCount];
// Each block: the square clockwise as the camera (on the -z side) sees it, from the lower-left
// corner, then the same square reversed so the panel is solid from both sides.
extern const DWORD g_leftFaces[kFaceBlockWords];
extern const DWORD g_bottomFaces[kFaceBlockWords];
extern const DWORD g_centreFaces[kFaceBlockWords];
extern const DWORD g_topFaces[kFaceBlockWords];
extern const DWORD g_rightFaces[kFaceBlockWords];
// Both faces put (0.01, 0.99) at the lower-left and (0.99, 0.01) at the upper-right corner: the
// whole picture upright, v downward, kept 0.01 inside the texture's edges.
extern const UvPair g_panelUVs[kPanelUvCount];
// Slots 0 to 4: left, bottom, centre, top, right.
extern const PanelRecord g_panelRecords[kPanelCount];

// Fills a new, empty mesh builder with the panel's faces, textured, with the hinge origin moved to
// the mesh's own origin. Returns the first non-zero result code, else 0.
HRESULT BuildPanelMesh(const PanelRecord& record, IDirect3DRMTexture* texture, IDirect3DRMMeshBuilder* mesh);
// Gives every face the texture and coordinates taken in order from uvs, one pair per face vertex
// across all faces (eight for a panel).
HRESULT AssignFaceUVs(IDirect3DRMMeshBuilder* mesh, IDirect3DRMTexture* texture, const UvPair* uvs);
// Two rotation keys (angle0 at time0, angle1 at time1) and two position keys that both hold the
// hinge origin, on an open, linear animation already attached to the panel's frame.
HRESULT AddHingeKeys(const PanelRecord& record, D3DVALUE time0, D3DVALUE time1, IDirect3DRMAnimation* animation);
// Removes every visual from the frame; a null frame does nothing.
HRESULT ClearFrameVisuals(IDirect3DRMFrame* frame);
