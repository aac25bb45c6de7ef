/*
 * Builds routes: closures that read the chip models each time they are called and return the
 * Program the card carries now, or Program::Nothing. Tuner routes (IF-block lock, FM tuning, a
 * station at a path's IF behind an optional lock test, DVB-S lock) feed SelectedInput, which
 * DecoderPicture and DecoderSound wrap with the decoder's no-signal, blanking and muting rules.
 * Routes capture the models by reference, so the models must outlive every route built on them.
 * DecoderSignals writes the tuned station's detected standard into the video and audio models,
 * either on demand or from a self-rescheduling event on the card host that its destructor cancels.
 */
#include "sim/sources/decoder_routes.h"

#include <utility>
#include <vector>

namespace sim {

Route LockedAnalogStation(const AnalogIfBlock& block) {
  // The block's lock is read at each call, so the route follows retuning without being rebuilt.
  return [&block] {
    const Station* s = block.LockedStation();
    return s ? Program::Of(*s) : Program::Nothing();
  };
}

Route TunedFmStation(const FmReceiverModel& fm, const RfScene& scene) {
  return [&fm, &scene] {
    if (!fm.Tuned()) return Program::Nothing();
    // Only FM carriers within the receiver's capture range of the tuned frequency count, and the
    // first one found must reach the weakest level the receiver accepts.
    auto near = scene.Near(*fm.Tuned(), FmReceiverModel::kCaptureHz, {RfKind::Fm});
    if (near.empty() || near.front()->levelDbuv < FmReceiverModel::kWeakestLevel) return Program::Nothing();
    return Program::Of(*near.front());
  };
}

Route ReceivedAt(const SignalPath& path, Hz ifHz, Hz window, std::initializer_list<RfKind> kinds,
                 std::function<bool()> locked) {
  // The kinds are copied into a vector because the initializer list's array ends with this call,
  // while the closure lives on.
  return [&path, ifHz, window, k = std::vector<RfKind>(kinds), locked = std::move(locked)] {
    // An unset lock test counts as always locked.
    if (locked && !locked()) return Program::Nothing();
    // Kinds are tried in the order given, and the first one with a station at the IF wins.
    for (RfKind kind : k) {
      if (auto r = path.AtIf(ifHz, window, {kind})) return Program::Of(*r->station);
    }
    return Program::Nothing();
  };
}

Route LockedTransponder(const Zl1031xModel& demod) {
  return [&demod] {
    // Both the demodulator's lock and a station behind it are needed.
    if (!demod.Locked()) return Program::Nothing();
    auto s = demod.LockedStation();
    return s ? Program::Of(*s) : Program::Nothing();
  };
}

Route SelectedInput(std::function<Saa7136Video::Input()> current, DecoderInputs inputs, Route tuner) {
  return [current = std::move(current), inputs = std::move(inputs), tuner = std::move(tuner)] {
    const Saa7136Video::Input input = current();
    // The tuner set is checked first, so an input listed in both the tuner set and the baseband
    // map goes to the tuner route. An empty tuner route gives nothing.
    if (inputs.tuner.count(input)) return tuner ? tuner() : Program::Nothing();
    auto it = inputs.baseband.find(input);
    // An input wired to nothing gives Nothing, which DecoderPicture turns into noise fields.
    return it != inputs.baseband.end() ? it->second : Program::Nothing();
  };
}

Route SelectedInput(const Saa7136Video& video, DecoderInputs inputs, Route tuner) {
  return SelectedInput([&video] { return video.CurrentInput(); }, std::move(inputs), std::move(tuner));
}

Route DecoderPicture(const Saa7136Video& video, DecoderInputs inputs, Route tuner,
                     const AnalogIfBlock* block) {
  // A copy of the tuner set is taken here because `inputs` is moved into SelectedInput in the
  // capture list below.
  std::set<Saa7136Video::Input> fromTuner = inputs.tuner;
  return [&video, block, fromTuner = std::move(fromTuner),
          selected = SelectedInput(video, std::move(inputs), std::move(tuner))] {
    Program p = selected();
    // Blanking rules apply only with an IF block and only while the input selected now is a tuner
    // input.
    const bool tuner = block != nullptr && fromTuner.count(video.CurrentInput()) != 0;
    // With no program, the decoder's free-running fields are sent at its last locked rate. On a
    // tuner input these are blanked if the block auto-blanks or mutes video. A real program from a
    // muted tuner keeps its content but is marked blanked.
    if (p.kind == Program::Kind::Nothing)
      p = Program::NoSignal(video.FieldsAtSixtyHz(), tuner && (block->AutoBlanks() || block->VideoMuted()));
    else if (tuner && block->VideoMuted())
      p.blanked = true;
    return p;
  };
}

Route DecoderSound(const Saa7136Audio& audio, Route picture, Route radio) {
  return [&audio, picture = std::move(picture), radio = std::move(radio)] {
    // A muted audio core silences both paths.
    if (audio.Muted()) return Program::Nothing();
    // When set, the radio route wins whenever it carries something. Otherwise the sound follows
    // the picture's program.
    if (radio) {
      const Program p = radio();
      if (p.kind != Program::Kind::Nothing) return p;
    }
    return picture ? picture() : Program::Nothing();
  };
}

SoundReport SoundReportOf(const Station& s) {
  // Systems not named below keep code 1, as the 60 Hz station in the tests does.
  uint32_t standard = 1;
  bool nicam = false;
  switch (s.system) {
    case TvSystem::PalB:
    case TvSystem::PalG:
    case TvSystem::PalH:
    case TvSystem::SecamB:
    case TvSystem::SecamG:
    case TvSystem::SecamH:
      standard = 3;
      break;
    case TvSystem::PalD:
    case TvSystem::PalK:
    case TvSystem::SecamD:
    case TvSystem::SecamK:
    case TvSystem::SecamK1:
      standard = 4;
      break;
    case TvSystem::PalI:
      standard = 9;
      nicam = true;
      break;
    case TvSystem::SecamL:
    case TvSystem::SecamLPrime:
      standard = 10;
      nicam = true;
      break;
    default:
      break;
  }
  uint32_t flags = 0;
  switch (s.tvSound) {
    case TvSound::Mono:
      break;
    case TvSound::Stereo:
      // On the NICAM standards (I, L) stereo is reported as digital stereo, elsewhere as analog
      // stereo. The SAP case adds the second-language flag the same way.
      flags = nicam ? Saa7136Audio::kDigitalStereo : Saa7136Audio::kStereo;
      break;
    case TvSound::Dual:
      flags = Saa7136Audio::kDualLanguage;
      break;
    case TvSound::StereoSap:
      flags = (nicam ? Saa7136Audio::kDigitalStereo : Saa7136Audio::kStereo) | Saa7136Audio::kSecondLanguage;
      break;
  }
  return {standard, flags};
}

Saa7136Video::Signal DecoderSignals::SignalOf(const Station& s) {
  const TvSystemTraits t = Traits(s.system);
  // ACSTD as the decoder reads it: 60 Hz 0 NTSC; 50 Hz 0 PAL, 5 SECAM.
  const uint8_t acstd = t.colour == ColourSystem::Secam ? 5 : 0;
  return Saa7136Video::Signal::Sd(t.fieldRate == 60, acstd, 1);
}

DecoderSignals::DecoderSignals(Saa7136Video& video, Saa7136Audio* audio, DecoderInputs inputs,
                               std::function<const Station*()> tuned)
    : video_(video), audio_(audio), inputs_(std::move(inputs)), tuned_(std::move(tuned)) {}

DecoderSignals::~DecoderSignals() {
  // Cancels a pending tick so the host never calls back into a destroyed object.
  if (host_ && event_) host_->CancelEvent(event_);
}

void DecoderSignals::Update() {
  const Station* s = tuned_ ? tuned_() : nullptr;
  const Saa7136Video::Signal tunerSignal =
      s && s->kind == RfKind::AnalogTv ? SignalOf(*s) : Saa7136Video::Signal::NoSignal();
  for (Saa7136Video::Input input : inputs_.tuner) video_.SetSignal(input, tunerSignal);
  for (const auto& [input, program] : inputs_.baseband) {
    // A baseband picture is PAL at 50 Hz, NTSC at 60 Hz.
    video_.SetSignal(input, Saa7136Video::Signal::Sd(program.sixtyHz, 0, 1));
  }
  if (audio_ != nullptr) {
    // {0, 0} means no standard detected and no flags.
    const SoundReport r = s && s->kind == RfKind::AnalogTv ? SoundReportOf(*s) : SoundReport{0, 0};
    audio_->SetDetectedStandard(r.standard);
    audio_->SetFlags(r.flags);
  }
}

void DecoderSignals::Watch(ICardHost& host, SimTime period) {
  // Watching again first cancels the old schedule, so only one chain of ticks runs.
  if (host_ && event_) host_->CancelEvent(event_);
  host_ = &host;
  period_ = period;
  // Updates at once, then after each period.
  Tick();
}

void DecoderSignals::Tick() {
  // The event that brought us here has fired. Its id is cleared so the destructor or a later Watch
  // does not cancel it.
  event_ = 0;
  Update();
  // A zero period gives one update and no schedule.
  if (host_ && period_) event_ = host_->ScheduleAfter(period_, [this] { Tick(); });
}

}  // namespace sim
