// The 3DNow! inverse DCT: the plain-MMX row pass and a column pass whose
// products with T1, T3 and C4 use the rounding high product (PMULHRW) and
// skip the "| 1" corrections. Built only with VIDEO_KERNELS_3DNOW; processors
// made since 2010 fault on it.
#include <mm3dnow.h>

#include "filters/video_encoder/kernels/idct_mmx_impl.h"
#include "filters/video_encoder/kernels/kernel_forms.h"

namespace {

void InverseDct8x8_3DNow(int16_t* block) {
  idct_mmx::InverseDct<false, false>(block, [](__m64 a, __m64 t) { return _m_pmulhrw(a, t); });
}

}  // namespace

Dct8x8Fn InverseDct8x8_3DNowForm() {
  return InverseDct8x8_3DNow;
}
