/* Loads a prendle.vfx the way a host does, prints its description and shows the copy path's
 * answer for the first and last frame of a transition and the render path's result for the middle.
 * Usage: vfxinfo path/to/prendle.vfx */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "prendle/vfx.h"

/* The module's texts are code page 1252; the terminal wants UTF-8. Latin-1 letters suffice here. */
static void PrintCp1252(const char* label, const char* text) {
  printf("%-12s ", label);
  for (const unsigned char* c = (const unsigned char*)text; *c != 0; ++c) {
    if (*c < 0x80) putchar(*c);
    else if (*c >= 0xA0) printf("%c%c", 0xC0 | (*c >> 6), 0x80 | (*c & 0x3F));
    else putchar('?');
  }
  printf("\n");
}

static void PrintFrame(const char* label, const uint8_t* bits, int stride, int rows) {
  printf("%-12s", label);
  for (int r = 0; r < rows; ++r) {
    printf(" |");
    for (int i = 0; i < stride; ++i) printf(" %02x", bits[r * stride + i]);
  }
  printf(" |\n");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/prendle.vfx\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  vxDLLGetEffInfoFn getEffInfo = (vxDLLGetEffInfoFn)dlsym(module, "vxDLLGetEffInfo");
  vxDLLApplyEffectFn applyEffect = (vxDLLApplyEffectFn)dlsym(module, "vxDLLApplyEffect");
  if (getEffInfo == NULL || applyEffect == NULL) {
    fprintf(stderr, "%s lacks the two exports\n", argv[1]);
    return 1;
  }

  EffInfo info;
  memset(&info, 0, sizeof info);
  getEffInfo(&info);
  PrintCp1252("name", info.effectName);
  PrintCp1252("category", info.category);
  PrintCp1252("description", info.description);
  printf("%-12s %zu bytes in code page 1252\n", "", strlen(info.description));

  /* A 2 x 2 frame: 6 bytes of pixels and 2 of padding per row (stride 8). */
  VxFrameHeader header;
  vxFrameHeaderInit(&header, 2, 2);
  const int stride = vxFrameStride(header.width);
  uint8_t clipA[16], clipB[16], output[16];
  memset(clipA, 0xAA, sizeof clipA);
  memset(clipB, 0xBB, sizeof clipB);
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, output, clipA, clipB, &status);

  const float progresses[] = {0.0f, 1.0f, 0.5f};
  for (int i = 0; i < 3; ++i) {
    memset(output, 0, sizeof output);
    status = 0;
    params.progress = progresses[i];
    const int32_t result = applyEffect(1, &params, 0);
    char label[32];
    snprintf(label, sizeof label, "progress %.1f", progresses[i]);
    printf("%s: result %d, status %d\n", label, result, status);
    PrintFrame("  output", output, stride, 2);
  }
  dlclose(module);
  return 0;
}
