// Analysis window of the 32-band polyphase filterbank (ISO/IEC 11172-3 Table C.1).
#pragma once

namespace audio_encoder {

// C[0..511] in double precision, as the standard prints them (nine decimals).
extern const double kAnalysisWindow[512];

}  // namespace audio_encoder
