/* The host interface of prendle.vfx, a transition effect module for video editors.
 *
 * A host loads the module, calls vxDLLGetEffInfo once for the effect's description, then for each
 * output frame of a transition from clip A to clip B calls vxDLLApplyEffect with the two source
 * frames, the output frame, a region, a progress from 0 to 1, a direction and option bits.
 *
 * Frames are rows of 24-bit pixels (blue, green, red). All three buffers share one row stride:
 *   stride = (width * 3 + 3) / 4 * 4 bytes (vxFrameStride), width from frameHeader (a
 *   BITMAPINFOHEADER's biWidth, VxFrameHeader below).
 * Row r of the region starts at buffer + regionX * 3 + (regionY + r) * stride.
 *
 * The helpers at the end (vxFrameStride, vxFrameHeaderInit, vxApplyParamsInit) are plain C99
 * inline functions, not exports: a host gets them by including this header.
 *
 * Both functions use the C calling convention and return 1 when done, -1 when rendering failed.
 * Calls must come one at a time (the module keeps one effect instance for all calls).
 */
#ifndef PRENDLE_VFX_H
#define PRENDLE_VFX_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VX_CALL __cdecl
#else
#define VX_CALL
#endif

/* Filled by vxDLLGetEffInfo. Host layout: offsets are part of the interface. */
typedef struct EffInfo {
  char category[25];     /*   0: "3D" */
  uint8_t hostArea0[20]; /*  25: left as the host put it */
  char effectName[20];   /*  45 */
  char description[129]; /*  65 */
  uint8_t hostArea1[2];  /* 194 */
  int32_t value196;      /* 196: 0 */
  int32_t value200;      /* 200: 255 */
  int32_t value204;      /* 204: 2 */
  int32_t value208;      /* 208: 1 */
  int32_t value212;      /* 212: 65 */
  int32_t value216;      /* 216: 0 */
  int32_t value220;      /* 220: 1 */
  uint8_t hostArea2[24]; /* 224 */
  int32_t value248;      /* 248: 0 */
  uint8_t hostArea3[4];  /* 252 */
  int32_t value256;      /* 256: 0 */
  int32_t value260;      /* 260: 0 */
  int32_t value264;      /* 264: 40 */
} EffInfo;

/* Direction flags: the side of the frame the box flies off toward. */
enum {
  VX_DIR_DOWN = 0x01,
  VX_DIR_UP = 0x02,
  VX_DIR_LEFT = 0x04,
  VX_DIR_RIGHT = 0x08,
  VX_DIR_DOWN_LEFT = 0x10,
  VX_DIR_UP_LEFT = 0x20,
  VX_DIR_DOWN_RIGHT = 0x40,
  VX_DIR_UP_RIGHT = 0x80
};

/* The directions by name, in the order that gives their numeric form in the hosts' settings (0 is
 * up, 7 is down-right). Every host reads directions through this table and vxDirectionFromText. */
typedef struct VxDirectionName {
  const char* name;  /* lower case, words joined by '-' */
  uint32_t flags;    /* VX_DIR_* */
} VxDirectionName;

enum { VX_DIRECTION_COUNT = 8, VX_DIRECTION_DEFAULT = 7 /* down-right */ };

static const VxDirectionName vxDirectionNames[VX_DIRECTION_COUNT] = {
    {"up", VX_DIR_UP},         {"down", VX_DIR_DOWN},           {"left", VX_DIR_LEFT},
    {"right", VX_DIR_RIGHT},   {"up-left", VX_DIR_UP_LEFT},     {"up-right", VX_DIR_UP_RIGHT},
    {"down-left", VX_DIR_DOWN_LEFT}, {"down-right", VX_DIR_DOWN_RIGHT}};

/* The index into vxDirectionNames that `text` names, or -1 when it names none (a null text too).
 * Case is ignored, and so are spaces, '-' and '_' between and around the words ("upleft",
 * "up_left", "UP LEFT" and "up-left" are one direction); a text that is one digit below
 * VX_DIRECTION_COUNT, with nothing but spaces around it, is the index itself ("-1" and "07" name
 * none). */
static inline int vxDirectionFromText(const char* text) {
  char plain[16];
  size_t n = 0;
  int i, digits = 0, others = 0;
  if (!text) return -1;
  for (; *text; ++text) {
    char c = *text;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c >= '0' && c <= '9') ++digits; else ++others;
    if (c == '-' || c == '_') continue;
    if (n + 1 >= sizeof plain) return -1;
    plain[n++] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
  }
  plain[n] = '\0';
  if (digits > 0) return (digits == 1 && others == 0 && plain[0] - '0' < VX_DIRECTION_COUNT) ? plain[0] - '0' : -1;
  for (i = 0; i < VX_DIRECTION_COUNT; ++i) {
    const char* name = vxDirectionNames[i].name;
    size_t k = 0;
    for (; *name; ++name) {
      if (*name == '-') continue;
      if (k >= n || plain[k] != *name) break;
      ++k;
    }
    if (!*name && k == n) return i;
  }
  return -1;
}

/* Option bits. */
enum { VX_OPT_REVERSE = 0x01, VX_OPT_ANTIALIAS = 0x70 };

/* Handed to vxDLLApplyEffect. Host layout (the offsets are those of a 32-bit host). */
typedef struct EffApplyParams {
  const void* frameHeader;   /*  0: frame format record; int32 width at its offset 4 */
  uint8_t* outputBits;       /*  4: output frame */
  void* reserved8;           /*  8 */
  const uint8_t* clipABits;  /* 12: clip A, the picture at progress 0 */
  void* reserved16;          /* 16 */
  const uint8_t* clipBBits;  /* 20: clip B, the picture at progress 1 (may be null: black) */
  void* reserved24;          /* 24 */
  uint32_t directionFlags;   /* 28: VX_DIR_* */
  uint32_t options;          /* 32: VX_OPT_* */
  uint32_t reserved36[4];    /* 36 */
  float progress;            /* 52: 0 to 1 */
  int32_t regionX;           /* 56 */
  int32_t regionY;           /* 60: first row, counted in memory order */
  int32_t regionWidth;       /* 64 */
  int32_t regionHeight;      /* 68: rows of the buffer (in field mode, rows of the field) */
  uint32_t reserved72[3];    /* 72 */
  int32_t* status;           /* 84: receives 4 after a rendered frame */
} EffApplyParams;

/* The frame format record as hosts usually hand it over: a BITMAPINFOHEADER's 40 bytes. The module
 * reads width only; any record with a 32-bit width at offset 4 serves as well. */
typedef struct VxFrameHeader {
  int32_t size;       /*  0: 40 */
  int32_t width;      /*  4: pixels per row of all three frames; gives the stride */
  int32_t height;     /*  8: rows (not read) */
  uint16_t planes;    /* 12: 1 (not read) */
  uint16_t bitCount;  /* 14: 24 (not read) */
  uint8_t unused[24]; /* 16 */
} VxFrameHeader;

/* Fills *info with the effect's texts and constants; returns 1. A null info writes nothing. */
int32_t VX_CALL vxDLLGetEffInfo(EffInfo* info);

/* Produces the region of one output frame. hostContext 0: nothing is done. fieldMode 1 or 2: the
 * buffers hold single fields and the effect renders at twice the region's height. Progress exactly
 * 0 or 1 copies clip A or clip B. Returns 1 when done, -1 when rendering failed. */
int32_t VX_CALL vxDLLApplyEffect(uint32_t hostContext, EffApplyParams* params, int32_t fieldMode);

typedef int32_t(VX_CALL* vxDLLGetEffInfoFn)(EffInfo*);
typedef int32_t(VX_CALL* vxDLLApplyEffectFn)(uint32_t, EffApplyParams*, int32_t);

/* Bytes per row of a host frame `width` pixels wide: width * 3 raised to a multiple of 4. The module
 * computes its stride with this very function, in 32-bit arithmetic that wraps as the host's does. */
static inline int32_t vxFrameStride(int32_t width) {
  const int32_t rounded = (int32_t)((uint32_t)width * 3u + 3u);
  return (int32_t)((uint32_t)(rounded / 4) * 4u);
}

/* Byte offset of the region's first pixel from a buffer's start: regionX * 3 + regionY * stride, in
 * the same wrapping 32-bit arithmetic. */
static inline int32_t vxRegionOffset(int32_t regionX, int32_t regionY, int32_t stride) {
  return (int32_t)((uint32_t)regionX * 3u + (uint32_t)regionY * (uint32_t)stride);
}

/* A BITMAPINFOHEADER for 24-bit frames of width x height pixels, everything else zero. */
static inline void vxFrameHeaderInit(VxFrameHeader* header, int32_t width, int32_t height) {
  memset(header, 0, sizeof *header);
  header->size = (int32_t)sizeof *header;
  header->width = width;
  header->height = height;
  header->planes = 1;
  header->bitCount = 24;
}

/* Zeroes *params and points it at one frame: the frame format record, the output, the two clips
 * (clipB may be null: black) and the status word, with the region the whole frame of the header's
 * width and height. directionFlags, options and progress are left 0 for the host to set; a host
 * that wants part of the frame sets the four region fields afterwards. */
static inline void vxApplyParamsInit(EffApplyParams* params, const VxFrameHeader* header, uint8_t* output,
                                     const uint8_t* clipA, const uint8_t* clipB, int32_t* status) {
  memset(params, 0, sizeof *params);
  params->frameHeader = header;
  params->outputBits = output;
  params->clipABits = clipA;
  params->clipBBits = clipB;
  params->regionWidth = header->width;
  params->regionHeight = header->height;
  params->status = status;
}

#ifdef __cplusplus
}
#endif

#endif /* PRENDLE_VFX_H */
