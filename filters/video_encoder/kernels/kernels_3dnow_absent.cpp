// Builds without the 3DNow! form: its processor class keeps the C inverse DCT.
#include "filters/video_encoder/kernels/kernel_forms.h"

Dct8x8Fn InverseDct8x8_3DNowForm() {
  return nullptr;
}
