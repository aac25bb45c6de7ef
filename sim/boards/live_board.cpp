#include "sim/boards/live_board.h"

#include <algorithm>
#include <utility>

#include "sim/rf/default_scene.h"

namespace sim {

namespace {

using namespace board_bits;

// Where the input-mode table lies in the video decoder's configuration.
constexpr size_t kModeTableOffset = 32;
constexpr uint8_t kLiveModes[9] = {
    LiveInputs::kTunerMode, LiveInputs::kCompositeMode, 14, 16, 18, LiveInputs::kSVideoMode, 33, 34, 35};

// The decoder's audio ADC control word: bits 9:8 the ADC mode, 2 the FM
// path.
constexpr uint16_t kAudioAdcControl = 0x794;
constexpr uint32_t kAdcModeShift = 8, kAdcModeBits = 3, kAdcModeFm = 2;
// The video decoder sub-block's fields with the decoder outputs of the
// video, its VBI and the encoder's feed.
constexpr size_t kVideoOutputField = 7, kVbiOutputField = 8, kEncoderFeedField = 9;
// The bridge channel of the transport port the encoder feeds (port 3).
constexpr uint8_t kEncoderTransportChannel = 9;
constexpr uint32_t kEncoderTransportPort = 3;
constexpr uint64_t kEncoderRateHint = 8'000'000;
// The audio decoder configuration's byte with the radio source's ADC mode.
constexpr size_t kAudioFmPathByte = 14;
// The satellite front end's board device.
constexpr uint8_t kSatelliteDeviceAddress = 0x80;

constexpr Hz kModule48CrystalHz = 16'000'000;
constexpr Hz kModule139IfHz = 4'000'000;
// Module 136's demodulator receives DVB-T: its capability byte says DVB-T,
// FM and analog TV.
constexpr uint8_t kModule136Caps = 0x32;

// Crossbar entry types of the board's input table.
constexpr uint8_t kEntryTuner = 0, kEntryComposite = 4, kEntrySVideo = 7;

}  // namespace

BoardImage WithLiveWiring(const BoardImage& image) {
  BoardImage out = image;
  for (RecordLayout& r : out.records) {
    for (SubBlockLayout& s : r.subBlocks) {
      if (s.bit == kVideoDecoder && s.extra.size() >= kModeTableOffset + 9)
        std::copy(std::begin(kLiveModes), std::end(kLiveModes), s.extra.begin() + kModeTableOffset);
      // The encoder takes its picture from the decoder's first output port.
      if (s.bit == kVideoDecoder && s.fields.size() > kEncoderFeedField) s.fields[kEncoderFeedField] = 0;
      // The VBI comes out beside the video: the decoder layer takes the
      // output after the video's for its transport-stream port.
      if (s.bit == kVideoDecoder && s.fields.size() > kVbiOutputField)
        s.fields[kVbiOutputField] = s.fields[kVideoOutputField];
      if (s.bit == kCrossbar && !s.raw) {
        // Tuner (TV sound from audio source 0), composite and S-Video
        // sharing the line input (source 1); the tuner is the default.
        s.routes = {kEntryTuner,     LiveInputs::kTunerInput,     0,
                    kEntryComposite, LiveInputs::kCompositeInput, 1,
                    kEntrySVideo,    LiveInputs::kSVideoInput,    1};
        if (s.fields.size() < 2) s.fields.resize(2);
        s.fields[1] = 0;
      }
      if (s.bit == kTuner && r.typeCode == 136 && !s.extra.empty()) s.extra[0] = kModule136Caps;
      // The encoder's stream comes in on the last transport port.
      if (s.bit == kEncoder && !s.fields.empty()) s.fields[0] = kEncoderTransportChannel;
      // The radio source's ADC takes the FM path.
      if (s.bit == kAudioDecoder && s.extra.size() > kAudioFmPathByte) s.extra[kAudioFmPathByte] = kAdcModeFm;
    }
  }
  return out;
}

struct LiveBoard::FrontEnd {
  explicit FrontEnd(const RfScene& scene) : path(scene) {}
  SignalPath path;
  std::unique_ptr<AnalogIfBlock> ifBlock;
  Tda8275aModel* tda8275a = nullptr;
  Tda18271Model* tda18271 = nullptr;
  SiliconTuner134Model* siliconTuner = nullptr;
  ZeroIfTunerModel* zeroIf = nullptr;
  Tda10046Model* tda10046 = nullptr;
  Tda10048Model* tda10048 = nullptr;
  Af9013Model* af9013 = nullptr;
  Demod136Model* demod136 = nullptr;
  Demod139Model* demod139 = nullptr;
  Demod3304Model* demod3304 = nullptr;
  Zl1031xModel* zl1031x = nullptr;
  std::unique_ptr<LnbModel> lnb;
  // The demodulator's lock and the IF it listens on, when it has one.
  std::function<bool()> digitalLocked;
  std::function<Hz()> digitalIf;
  std::vector<RfKind> digitalKinds;
  bool zeroIfConnected = false;
};

namespace {
// How far from the IF a demodulator listens a locked multiplex may lie.
constexpr Hz kDigitalWindow = 1'000'000;
// The version code the live decoder reports (a D revision).
constexpr uint32_t kDecoderVersionD = 0xDC2021;
}  // namespace

LiveBoard::LiveBoard(const BoardImage& image, const CardConfig& config, const CardPlacement& placement,
                     const LiveBoardOptions& options)
    : SimulatedBoard(options.liveWiring ? WithLiveWiring(image) : image, config, placement, false),
      options_(options) {
  if (options_.defaultStations) {
    for (const SceneChannel& c : DefaultChannels())
      channels_.emplace_back(std::string(c.channel), scene_.Add(c.station));
  }
  const BoardImage wired = options.liveWiring ? WithLiveWiring(image) : image;
  const std::vector<ChipSite> sites = SitesOf(wired);
  for (const ChipSite& site : sites)
    if (site.type == kAvDecoder) AttachDecoder(site);
  for (const ChipSite& site : sites) {
    if (site.type == kEncoder || site.type == kAuxVideoChip)
      AttachBoardChip(site);
    else if (site.type != kAvDecoder)
      AttachFrontEndChip(site);
  }
  // The chips that hang on board pins see them change.
  Card().Card().Gpio().AddPinObserver([this](uint32_t oldLevels, uint32_t newLevels) {
    const uint32_t changed = oldLevels ^ newLevels;
    for (uint8_t pin = 0; pin < 32; ++pin) {
      if (!(changed & (1u << pin))) continue;
      const bool level = (newLevels >> pin) & 1;
      if (encoder0_) encoder0_->OnPin(pin, level);
      if (encoder5_) encoder5_->OnPin(pin, level);
      if (aux_) aux_->OnPin(pin, level);
    }
  });
  Route();
  Card().Card().Dma().SetContent(&content_);
}

LiveBoard::~LiveBoard() {
  Card().Card().Dma().SetContent(nullptr);
  signals_.reset();
  UnplugAll();
}

void LiveBoard::AttachDecoder(const ChipSite& site) {
  if (decoder_ != nullptr || site.bus > 1) {
    // One decoder model per board: a second decoder record keeps its
    // placeholder.
    AttachPlaceholder(site);
    return;
  }
  decoder_ = std::make_unique<Saa7136>(site.address);
  decoder_->SetVersionCode(kDecoderVersionD);
  video_ = std::make_unique<Saa7136Video>(*decoder_, clock_);
  audio_ = std::make_unique<Saa7136Audio>();
  ir_ = std::make_unique<Saa7136Ir>(*decoder_, clock_);
  decoder_->Host(audio_.get());
  decoder_->Host(ir_.get());
  FrontEnd& fe = FrontEndOf(site.frontEnd);
  fe.ifBlock = std::make_unique<AnalogIfBlock>(clock_, fe.path);
  decoder_->Host(fe.ifBlock.get());
  Plug(*decoder_, site.bus);
  if (DecoderIrqPin() < 32) decoder_->ConnectInterruptTo(Card().Card().Gpio(), DecoderIrqPin());
}

template <class Model, class... Args>
Model* LiveBoard::Make(Args&&... args) {
  auto model = std::make_unique<Model>(std::forward<Args>(args)...);
  Model* raw = model.get();
  models_.push_back(std::move(model));
  return raw;
}

bool LiveBoard::TunerGateOpen(uint8_t frontEnd, bool behindDecoder) const {
  const FrontEnd* fe = FindFrontEnd(frontEnd);
  if (fe != nullptr && fe->tda10046 != nullptr && fe->tda10046->GateOpen()) return true;
  return behindDecoder && decoder_ != nullptr && decoder_->PassThroughOpen();
}

void LiveBoard::AttachFrontEndChip(const ChipSite& site) {
  FrontEnd& fe = FrontEndOf(site.frontEnd);
  I2cSlave* model = nullptr;
  I2cBus::Gate gate;
  if (site.gated) gate = [this] { return decoder_ != nullptr && decoder_->PassThroughOpen(); };
  const uint16_t module = site.tunerType;
  auto digital = [&fe](auto* demod, std::initializer_list<RfKind> kinds) {
    fe.digitalLocked = [demod] { return demod->Locked(); };
    fe.digitalIf = [demod] { return demod->ListeningIf(); };
    fe.digitalKinds = kinds;
  };
  if (site.type == kTuner) {
    switch (module) {
      case 41:
        model = fe.tda8275a = Make<Tda8275aModel>(site.address, clock_, fe.path);
        // The tuner answers through the decoder's pass-through (where the
        // image puts it behind the decoder) or the demodulator's gate.
        if (site.gated)
          gate = [this, frontEnd = site.frontEnd] { return TunerGateOpen(frontEnd, true); };
        else
          gate = {};
        break;
      case 48:
      case 135:
      case 136:
      case 138:
      case 139:
        model = fe.tda18271 = Make<Tda18271Model>(site.address, clock_, fe.path);
        break;
      case 134:
        model = fe.siliconTuner = Make<SiliconTuner134Model>(site.address, clock_, fe.path);
        break;
      case 137:
        model = fe.zeroIf = Make<ZeroIfTunerModel>(site.address, clock_);
        // Behind the demodulator's repeater.
        gate = [f = &fe] { return f->zl1031x != nullptr && f->zl1031x->RepeaterGate()(); };
        break;
      default:
        break;
    }
  } else if (site.type == kThirdChip) {
    switch (module) {
      case 41:
        model = fe.tda10046 = Make<Tda10046Model>(site.address, clock_, fe.path);
        digital(fe.tda10046, {RfKind::Dvbt});
        // Its boot EEPROM answers on the host bus while the chip's GPIO hands it over.
        Plug(fe.tda10046->BootEeprom(), site.bus, fe.tda10046->BootEepromGate());
        break;
      case 48:
        // Module 48 clocks its demodulator from a 16 MHz crystal.
        model = fe.tda10048 = Make<Tda10048Model>(site.address, clock_, fe.path, kModule48CrystalHz);
        digital(fe.tda10048, {RfKind::Dvbt});
        break;
      case 134:
      case 138:
        model = fe.af9013 = Make<Af9013Model>(site.address, clock_, fe.path);
        // Module 134's silicon tuner leaves the spectrum upright.
        if (module == 134) fe.af9013->SetSpectrumInverted(false);
        digital(fe.af9013, {RfKind::Dvbt});
        break;
      case 135:
        model = fe.demod3304 = Make<Demod3304Model>(site.address, clock_, fe.path);
        digital(fe.demod3304, {RfKind::Atsc8vsb, RfKind::Qam});
        break;
      case 136:
        model = fe.demod136 = Make<Demod136Model>(site.address, clock_, fe.path);
        digital(fe.demod136, {RfKind::Dvbt});
        break;
      case 139:
        // Module 139 takes DVB-T through the tuner's cable path, at its IF.
        model = fe.demod139 = Make<Demod139Model>(site.address, clock_, fe.path, kModule139IfHz);
        digital(fe.demod139, {RfKind::Dvbt});
        break;
      case 137: {
        model = fe.zl1031x = Make<Zl1031xModel>(site.address, clock_, scene_);
        fe.lnb = std::make_unique<LnbModel>(clock_);
        fe.zl1031x->ConnectLnb(fe.lnb.get());
        Zl1031xModel* demod = fe.zl1031x;
        fe.digitalLocked = [demod] { return demod->Locked(); };
        // The board's own device the satellite front end starts with.
        if (satDevice_ == nullptr) {
          satDevice_ = std::make_unique<SatelliteBoardDevice>(kSatelliteDeviceAddress, clock_);
          Plug(*satDevice_, site.bus);
        }
        break;
      }
      default:
        break;
    }
  }
  if (model == nullptr) {
    AttachPlaceholder(site);
    return;
  }
  Plug(*model, site.bus, std::move(gate));
  sites_.push_back({site.type, site.frontEnd, model});
  // The satellite tuner sits behind the demodulator's repeater: plugged
  // again once both exist.
  if (fe.zl1031x != nullptr && fe.zeroIf != nullptr && !fe.zeroIfConnected) {
    fe.zl1031x->ConnectTuner(fe.zeroIf);
    fe.zeroIfConnected = true;
  }
}

void LiveBoard::AttachBoardChip(const ChipSite& site) {
  std::vector<uint8_t> config;
  if (site.record != nullptr) {
    for (const SubBlockLayout& b : site.record->subBlocks)
      if (b.bit == site.type) config = b.extra;
  }
  I2cSlave* model = nullptr;
  if (site.type == kEncoder && site.record != nullptr && site.record->typeCode == 0) {
    model = encoder0_ = Make<EncoderChip0Model>(site.address, clock_);
  } else if (site.type == kEncoder && site.record != nullptr && site.record->typeCode == 5 &&
             config.size() > 1) {
    // Configuration {channel role, reset pin, power pin}.
    model = encoder5_ = Make<EncoderChip5Model>(site.address, clock_, config[1]);
  } else if (site.type == kAuxVideoChip && !config.empty()) {
    // Configuration byte 0: the reset pin, bit 7 its active level.
    model = aux_ =
        Make<AuxVideoChipModel>(site.address, clock_, uint8_t(config[0] & 0x7F), (config[0] >> 7) != 0);
  }
  if (model == nullptr || site.bus > 1) {
    AttachPlaceholder(site);
    return;
  }
  Plug(*model, site.bus);
  sites_.push_back({site.type, site.frontEnd, model});
  // The encoder's packets (its first channel) reach the card through its
  // transport port.
  if (encoder0_ != nullptr && model == encoder0_)
    content_.StreamTransport(kEncoderTransportPort, &encoder0_->Source(), kEncoderRateHint);
  if (encoder5_ != nullptr && model == encoder5_)
    content_.StreamTransport(kEncoderTransportPort, &encoder5_->Source(0), kEncoderRateHint);
}

const Station* LiveBoard::ReceivedFmStation(uint8_t frontEnd) const {
  const FrontEnd* fe = FindFrontEnd(frontEnd);
  if (fe == nullptr || !fe->ifBlock || decoder_ == nullptr) return nullptr;
  // The decoder's audio ADC takes the FM path.
  if (((decoder_->RegValue(kAudioAdcControl, 4) >> kAdcModeShift) & kAdcModeBits) != kAdcModeFm)
    return nullptr;
  auto r = fe->path.AtIf(kFmIfHz, kFmWindowHz, {RfKind::Fm});
  return r ? r->station : nullptr;
}

std::optional<Station> LiveBoard::LockedMultiplex(uint8_t frontEnd) const {
  const FrontEnd* fe = FindFrontEnd(frontEnd);
  if (fe == nullptr || !fe->digitalLocked || !fe->digitalLocked()) return std::nullopt;
  if (fe->zl1031x != nullptr) return fe->zl1031x->LockedStation();
  if (!fe->digitalIf) return std::nullopt;
  for (RfKind kind : fe->digitalKinds) {
    if (auto r = fe->path.AtIf(fe->digitalIf(), kDigitalWindow, {kind})) return *r->station;
  }
  return std::nullopt;
}

bool LiveBoard::DigitalLocked(uint8_t frontEnd) const {
  const FrontEnd* fe = FindFrontEnd(frontEnd);
  return fe != nullptr && fe->digitalLocked && fe->digitalLocked();
}

void LiveBoard::Route() {
  DecoderInputs inputs;
  inputs.tuner = {Saa7136Video::AnalogInput(LiveInputs::kTunerMode)};
  inputs.baseband[Saa7136Video::AnalogInput(LiveInputs::kCompositeMode)] =
      Program::Baseband(LiveInputs::kCompositePicture, true);
  inputs.baseband[Saa7136Video::AnalogInput(LiveInputs::kSVideoMode)] =
      Program::Baseband(LiveInputs::kSVideoPicture, false);
  CardContent::Route tuner;
  if (FrontEnd* fe0 = frontEnds_.count(0) ? frontEnds_[0].get() : nullptr; fe0 != nullptr && fe0->ifBlock)
    tuner = LockedAnalogStation(*fe0->ifBlock);
  if (video_) {
    const CardContent::Route picture = DecoderPicture(*video_, inputs, tuner, IfBlock(0));
    for (uint32_t port = 0; port < 2; ++port) content_.RouteVideo(port, picture);
    // Sound follows the picture, except on the radio path.
    const CardContent::Route sound = DecoderSound(*audio_, picture, [this] {
      const Station* fm = ReceivedFmStation(0);
      return fm ? Program::Of(*fm) : Program::Nothing();
    });
    for (uint32_t input = 0; input < 2; ++input) content_.RouteAudio(input, sound);
    signals_ =
        std::make_unique<DecoderSignals>(*video_, audio_.get(), inputs, [this] { return LockedStation(0); });
    signals_->Watch(clock_, options_.signalPeriod);
  }
  for (auto& [number, fe] : frontEnds_) {
    if (!fe->digitalLocked || number >= 4) continue;
    content_.RouteTransport(number, [this, n = number] {
      std::optional<Station> mux = LockedMultiplex(n);
      return mux ? Program::Of(*mux) : Program::Nothing();
    });
  }
}

LiveBoard::FrontEnd& LiveBoard::FrontEndOf(uint8_t frontEnd) {
  auto& slot = frontEnds_[frontEnd];
  if (!slot) slot = std::make_unique<FrontEnd>(scene_);
  return *slot;
}

const LiveBoard::FrontEnd* LiveBoard::FindFrontEnd(uint8_t frontEnd) const {
  auto it = frontEnds_.find(frontEnd);
  return it == frontEnds_.end() ? nullptr : it->second.get();
}

SignalPath& LiveBoard::Path(uint8_t frontEnd) {
  return FrontEndOf(frontEnd).path;
}

const Station* LiveBoard::LockedStation(uint8_t frontEnd) const {
  const FrontEnd* fe = FindFrontEnd(frontEnd);
  return fe && fe->ifBlock ? fe->ifBlock->LockedStation() : nullptr;
}

AnalogIfBlock* LiveBoard::IfBlock(uint8_t frontEnd) {
  const FrontEnd* fe = FindFrontEnd(frontEnd);
  return fe ? fe->ifBlock.get() : nullptr;
}

Tda8275aModel* LiveBoard::Tda8275a(uint8_t frontEnd) {
  const FrontEnd* fe = FindFrontEnd(frontEnd);
  return fe ? fe->tda8275a : nullptr;
}

#define LIVE_BOARD_ACCESSOR(Type, Name, member)  \
  Type* LiveBoard::Name(uint8_t frontEnd) {      \
    const FrontEnd* fe = FindFrontEnd(frontEnd); \
    return fe ? fe->member : nullptr;            \
  }
LIVE_BOARD_ACCESSOR(Tda18271Model, Tda18271, tda18271)
LIVE_BOARD_ACCESSOR(SiliconTuner134Model, SiliconTuner, siliconTuner)
LIVE_BOARD_ACCESSOR(ZeroIfTunerModel, ZeroIfTuner, zeroIf)
LIVE_BOARD_ACCESSOR(Tda10046Model, Tda10046, tda10046)
LIVE_BOARD_ACCESSOR(Tda10048Model, Tda10048, tda10048)
LIVE_BOARD_ACCESSOR(Af9013Model, Af9013, af9013)
LIVE_BOARD_ACCESSOR(Demod136Model, Demod136, demod136)
LIVE_BOARD_ACCESSOR(Demod139Model, Demod139, demod139)
LIVE_BOARD_ACCESSOR(Demod3304Model, Demod3304, demod3304)
LIVE_BOARD_ACCESSOR(Zl1031xModel, Zl1031x, zl1031x)
LIVE_BOARD_ACCESSOR(LnbModel, Lnb, lnb.get())
#undef LIVE_BOARD_ACCESSOR

I2cSlave* LiveBoard::ModelOf(uint32_t type, uint8_t frontEnd) {
  for (const Site& s : sites_)
    if (s.type == type && s.frontEnd == frontEnd) return s.model;
  return nullptr;
}

std::vector<I2cSlave*> LiveBoard::Models() {
  std::vector<I2cSlave*> out;
  for (auto& m : models_) out.push_back(m.get());
  return out;
}

const Station* LiveBoard::StationNumbered(uint32_t number) const {
  for (const auto& [channel, id] : channels_) {
    const Station* s = scene_.Find(id);
    if (s != nullptr && s->number == number) return s;
  }
  return nullptr;
}

const Station* LiveBoard::StationOn(std::string_view channel) const {
  auto id = StationIdOn(channel);
  return id ? scene_.Find(*id) : nullptr;
}

std::optional<RfScene::StationId> LiveBoard::StationIdOn(std::string_view channel) const {
  for (const auto& [name, id] : channels_)
    if (name == channel) return id;
  return std::nullopt;
}

}  // namespace sim
