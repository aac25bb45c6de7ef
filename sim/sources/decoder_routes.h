// Routes from the chip models to the card's content (card_content.h), and
// the decoder's view of its inputs kept in step with what they carry. The
// models are only read: what they are tuned to, locked on and switched to,
// as the driver left them through their registers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>

#include "sim/chips/analog_if_block.h"
#include "sim/chips/fm_receiver.h"
#include "sim/chips/saa7136_audio.h"
#include "sim/chips/saa7136_video.h"
#include "sim/chips/zl1031x.h"
#include "sim/sources/card_content.h"

namespace sim {

using Route = CardContent::Route;

// The analog TV station the IF block holds vision lock on.
Route LockedAnalogStation(const AnalogIfBlock& block);
// The FM station the FM receiver chip is tuned to (within its capture range).
Route TunedFmStation(const FmReceiverModel& fm, const RfScene& scene);
// The station of `kind` that lies at `ifHz` (within `window`) of a front
// end's path, while `locked` says the demodulator has it (always when unset):
// multiplexes behind DVB-T, DVB-C, ATSC and QAM demodulators, FM through an
// IF demodulator.
Route ReceivedAt(const SignalPath& path, Hz ifHz, Hz window, std::initializer_list<RfKind> kinds,
                 std::function<bool()> locked = {});
// The transponder the DVB-S demodulator has locked.
Route LockedTransponder(const Zl1031xModel& demod);

// What the decoder's inputs are wired to: the input-mode codes (or external
// ports) that come from the tuner, and the pictures of the others.
struct DecoderInputs {
  std::set<Saa7136Video::Input> tuner;
  std::map<Saa7136Video::Input, Program> baseband;
};
// Whatever the decoder has selected now.
Route SelectedInput(const Saa7136Video& video, DecoderInputs inputs, Route tuner);
// The same for a decoder that says its input some other way (a register
// stand-in: its input-mode register's low six bits).
Route SelectedInput(std::function<Saa7136Video::Input()> current, DecoderInputs inputs, Route tuner);

// What the decoder sends out of its video port: the selected input's
// picture; an input without a signal gives the decoder's free-running fields
// at the rate it last locked to (noise). What comes from the tuner is
// muted, or blanked while it has no lock, as the IF block's video output
// register says (`block` may be null: a decoder without one).
Route DecoderPicture(const Saa7136Video& video, DecoderInputs inputs, Route tuner,
                     const AnalogIfBlock* block);
// What the decoder's audio core sends: the radio path's station when it has
// one, else the sound of `picture`'s program; silence while the core is
// muted.
Route DecoderSound(const Saa7136Audio& audio, Route picture, Route radio);

// The sound standard code and status flags the decoder's audio core reports
// for an analog TV station (model choice: BTSC for M/N, A2 for B/G, D/K and
// K1, NICAM for I and L).
struct SoundReport {
  uint32_t standard;
  uint32_t flags;
};
SoundReport SoundReportOf(const Station& station);

// Keeps the decoder's detection registers in step with its inputs: each
// tuner input shows the locked station's signal (50/60 Hz, colour system) or
// no signal, each baseband input its picture's; the audio core reports the
// tuned station's sound standard and flags. Update runs on demand, or every
// `period` of the card's clock once watched.
class DecoderSignals {
 public:
  DecoderSignals(Saa7136Video& video, Saa7136Audio* audio, DecoderInputs inputs,
                 std::function<const Station*()> tuned);
  ~DecoderSignals();
  DecoderSignals(const DecoderSignals&) = delete;
  DecoderSignals& operator=(const DecoderSignals&) = delete;

  void Update();
  void Watch(ICardHost& host, SimTime period);

  static Saa7136Video::Signal SignalOf(const Station& station);

 private:
  void Tick();

  Saa7136Video& video_;
  Saa7136Audio* audio_;
  DecoderInputs inputs_;
  std::function<const Station*()> tuned_;
  ICardHost* host_ = nullptr;
  SimTime period_ = 0;
  uint64_t event_ = 0;
};

}  // namespace sim
