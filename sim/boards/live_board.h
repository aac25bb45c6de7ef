// A simulated board whose chips are their live models: the card a driver can
// start, tune and capture from. Built from the same board image as
// SimulatedBoard (whose placeholders the existing tests keep), it puts at
// each place the image names:
//
// - the SAA7136 decoder with its video side, audio core and IR unit, and the
//   analog IF block of its front end, the interrupt on the image's GPIO pin;
// - the front end's tuner, IF and demodulator models of the board's module
//   type, behind the decoder's pass-through where the image gates them (and
//   behind the demodulator's own tuner gate where the chip has one);
// - one RF scene (the default stations unless told otherwise) that every
//   front end's signal path sees;
// - a CardContent installed on the card's DMA engine, its routes read from
//   the models: video ports and audio inputs follow the decoder's selected
//   input (the tuner's locked station, or the composite and S-Video
//   pictures; an input without a signal gives the decoder's free-running
//   fields, muted or blanked as the IF block says; the sound silent while
//   the audio core is muted), transport ports the demodulator's lock;
// - DecoderSignals watching on the card's clock, so the decoder's detection
//   and sound registers follow what is tuned.
//
// Chips the image names but no model exists for keep their register-file
// placeholder (SimulatedBoard::ChipOf still finds them).
//
// The decoder's configuration in the image gets the live wiring (unless the
// options say otherwise): its input-mode table names distinct decoder inputs
// for the tuner, composite and S-Video, and its crossbar routes all three.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/boards/simulated_board.h"
#include "sim/chips/af9013.h"
#include "sim/chips/analog_if_block.h"
#include "sim/chips/aux_video_chip.h"
#include "sim/chips/demod136.h"
#include "sim/chips/demod139.h"
#include "sim/chips/demod3304.h"
#include "sim/chips/encoder_chip0.h"
#include "sim/chips/encoder_chip5.h"
#include "sim/chips/kernel_clock.h"
#include "sim/chips/lnb.h"
#include "sim/chips/saa7136.h"
#include "sim/chips/saa7136_audio.h"
#include "sim/chips/saa7136_ir.h"
#include "sim/chips/saa7136_video.h"
#include "sim/chips/silicon_tuner134.h"
#include "sim/chips/tda10046.h"
#include "sim/chips/tda10048.h"
#include "sim/chips/tda18271.h"
#include "sim/chips/tda8275a.h"
#include "sim/chips/zero_if_tuner.h"
#include "sim/chips/zl1031x.h"
#include "sim/rf/rf_scene.h"
#include "sim/sources/card_content.h"
#include "sim/sources/decoder_routes.h"

namespace sim {

struct LiveBoardOptions {
  // Fill the scene with the default stations (else it starts empty).
  bool defaultStations = true;
  // Rewrite the decoder's input-mode table and crossbar to the live wiring.
  bool liveWiring = true;
  // How often DecoderSignals brings the decoder's registers up to date.
  SimTime signalPeriod = 5 * kMs;
};

// What a decoder input carries on a live board.
struct LiveInputs {
  // Decoder inputs (the crossbar's video input numbers) and the input-mode
  // codes the live wiring gives them.
  static constexpr uint8_t kTunerInput = 0, kCompositeInput = 1, kSVideoInput = 5;
  static constexpr uint8_t kTunerMode = 48, kCompositeMode = 10, kSVideoMode = 32;
  // The pictures of the baseband inputs: composite 60 Hz, S-Video 50 Hz.
  static constexpr uint32_t kCompositePicture = kCompositeNumber + 1;
  static constexpr uint32_t kSVideoPicture = kSVideoNumber + 1;
};

// The image with the live wiring: the decoder's input-mode table (the nine
// channels' codes, the tuner, composite and S-Video ones above among them),
// a crossbar of tuner, composite and S-Video inputs, the radio source's ADC
// on the FM path, the encoder fed from the decoder's first output port and
// sending on the last transport port, and module 136's
// capability byte naming what its demodulator receives (DVB-T).
BoardImage WithLiveWiring(const BoardImage& image);

class LiveBoard : public SimulatedBoard {
 public:
  explicit LiveBoard(const BoardImage& image, const CardConfig& config = {},
                     const CardPlacement& placement = {}, const LiveBoardOptions& options = {});
  ~LiveBoard() override;

  // --- The air ------------------------------------------------------------
  RfScene& Scene() { return scene_; }
  // The signal path of front end `frontEnd` (made on first use).
  SignalPath& Path(uint8_t frontEnd = 0);
  // The default station on a channel of the default table ("E5", "US 3"),
  // or numbered `number`, as the scene holds it now; null when none (or
  // removed).
  const Station* StationOn(std::string_view channel) const;
  const Station* StationNumbered(uint32_t number) const;
  std::optional<RfScene::StationId> StationIdOn(std::string_view channel) const;

  // --- The content --------------------------------------------------------
  CardContent& Content() { return content_; }
  DecoderSignals* Signals() { return signals_.get(); }
  // The analog station the front end's IF block holds vision lock on now.
  const Station* LockedStation(uint8_t frontEnd = 0) const;
  // The FM station the front end's radio path receives now (the decoder's
  // audio ADC on its FM path, the station at the FM IF), or null.
  const Station* ReceivedFmStation(uint8_t frontEnd = 0) const;
  // The multiplex or transponder the front end's demodulator holds lock on.
  std::optional<Station> LockedMultiplex(uint8_t frontEnd = 0) const;
  // The IF the FM path sits at (the tuner's FM standard puts it there).
  static constexpr Hz kFmIfHz = 1'250'000;
  static constexpr Hz kFmWindowHz = 100'000;

  // --- The models (null when the board has none) ---------------------------
  Saa7136* Decoder7136() { return decoder_.get(); }
  Saa7136Video* Video() { return video_.get(); }
  Saa7136Audio* AudioCore() { return audio_.get(); }
  Saa7136Ir* IrUnit() { return ir_.get(); }
  AnalogIfBlock* IfBlock(uint8_t frontEnd = 0);
  Tda8275aModel* Tda8275a(uint8_t frontEnd = 0);
  Tda18271Model* Tda18271(uint8_t frontEnd = 0);
  SiliconTuner134Model* SiliconTuner(uint8_t frontEnd = 0);
  ZeroIfTunerModel* ZeroIfTuner(uint8_t frontEnd = 0);
  Tda10046Model* Tda10046(uint8_t frontEnd = 0);
  Tda10048Model* Tda10048(uint8_t frontEnd = 0);
  Af9013Model* Af9013(uint8_t frontEnd = 0);
  Demod136Model* Demod136(uint8_t frontEnd = 0);
  Demod139Model* Demod139(uint8_t frontEnd = 0);
  Demod3304Model* Demod3304(uint8_t frontEnd = 0);
  Zl1031xModel* Zl1031x(uint8_t frontEnd = 0);
  LnbModel* Lnb(uint8_t frontEnd = 0);
  SatelliteBoardDevice* SatelliteDevice() { return satDevice_.get(); }
  // The encoder chip (type code 0 or 5) and the auxiliary video chip, each
  // told of the board pins it hangs on. The encoder's stream (of its first
  // channel) comes in on the card's last transport port (channel 9), where
  // the live wiring puts the encoder's DMA channel.
  EncoderChip0Model* EncoderChip0() { return encoder0_; }
  EncoderChip5Model* EncoderChip5() { return encoder5_; }
  AuxVideoChipModel* AuxVideoChip() { return aux_; }
  // Whether the front end's demodulator holds lock now.
  bool DigitalLocked(uint8_t frontEnd = 0) const;
  // The model at a site of the image (flag bit and front end), whatever its
  // kind; null when the site has none or only a placeholder.
  I2cSlave* ModelOf(uint32_t type, uint8_t frontEnd = 0);
  // Every live front-end model on the board (the decoder apart).
  std::vector<I2cSlave*> Models();

  KernelClock& Clock() { return clock_; }

 private:
  struct FrontEnd;
  FrontEnd& FrontEndOf(uint8_t frontEnd);
  const FrontEnd* FindFrontEnd(uint8_t frontEnd) const;
  void AttachDecoder(const ChipSite& site);
  void AttachFrontEndChip(const ChipSite& site);
  void AttachBoardChip(const ChipSite& site);
  void Route();
  template <class Model, class... Args>
  Model* Make(Args&&... args);
  bool TunerGateOpen(uint8_t frontEnd, bool behindDecoder) const;

  LiveBoardOptions options_;
  KernelClock clock_;
  RfScene scene_;
  std::vector<std::pair<std::string, RfScene::StationId>> channels_;
  std::unique_ptr<Saa7136> decoder_;
  std::unique_ptr<Saa7136Video> video_;
  std::unique_ptr<Saa7136Audio> audio_;
  std::unique_ptr<Saa7136Ir> ir_;
  std::map<uint8_t, std::unique_ptr<FrontEnd>> frontEnds_;
  std::vector<std::unique_ptr<I2cSlave>> models_;
  std::unique_ptr<SatelliteBoardDevice> satDevice_;
  EncoderChip0Model* encoder0_ = nullptr;
  EncoderChip5Model* encoder5_ = nullptr;
  AuxVideoChipModel* aux_ = nullptr;
  struct Site {
    uint32_t type;
    uint8_t frontEnd;
    I2cSlave* model;
  };
  std::vector<Site> sites_;
  CardContent content_;
  std::unique_ptr<DecoderSignals> signals_;
};

}  // namespace sim
