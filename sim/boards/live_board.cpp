#include "sim/boards/live_board.h"

#include <algorithm>

#include "sim/rf/default_scene.h"

namespace sim {

namespace {

using namespace board_bits;

// Where the input-mode table lies in the video decoder's configuration.
constexpr size_t kModeTableOffset = 32;
constexpr uint8_t kLiveModes[9] = {
    LiveInputs::kTunerMode, LiveInputs::kCompositeMode, 14, 16, 18, LiveInputs::kSVideoMode, 33, 34, 35};

// Crossbar entry types of the board's input table.
constexpr uint8_t kEntryTuner = 0, kEntryComposite = 4, kEntrySVideo = 7;

}  // namespace

BoardImage WithLiveWiring(const BoardImage& image) {
  BoardImage out = image;
  for (RecordLayout& r : out.records) {
    for (SubBlockLayout& s : r.subBlocks) {
      if (s.bit == kVideoDecoder && s.extra.size() >= kModeTableOffset + 9)
        std::copy(std::begin(kLiveModes), std::end(kLiveModes), s.extra.begin() + kModeTableOffset);
      if (s.bit == kCrossbar && !s.raw) {
        // Tuner (TV sound from audio source 0), composite and S-Video
        // sharing the line input (source 1); the tuner is the default.
        s.routes = {kEntryTuner,     LiveInputs::kTunerInput,     0,
                    kEntryComposite, LiveInputs::kCompositeInput, 1,
                    kEntrySVideo,    LiveInputs::kSVideoInput,    1};
        if (s.fields.size() < 2) s.fields.resize(2);
        s.fields[1] = 0;
      }
    }
  }
  return out;
}

struct LiveBoard::FrontEnd {
  explicit FrontEnd(const RfScene& scene) : path(scene) {}
  SignalPath path;
  std::unique_ptr<AnalogIfBlock> ifBlock;
  Tda8275aModel* tda8275a = nullptr;
  Tda10046Model* tda10046 = nullptr;
  // The demodulator's lock and the IF it listens on, when it has one.
  std::function<bool()> digitalLocked;
  std::function<Hz()> digitalIf;
  Hz digitalWindow = 0;
  std::vector<RfKind> digitalKinds;
};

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
  for (const ChipSite& site : sites)
    if (site.type != kAvDecoder) AttachFrontEndChip(site);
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

bool LiveBoard::TunerGateOpen(uint8_t frontEnd, bool behindDecoder) const {
  const FrontEnd* fe = FindFrontEnd(frontEnd);
  if (fe != nullptr && fe->tda10046 != nullptr && fe->tda10046->GateOpen()) return true;
  return behindDecoder && decoder_ != nullptr && decoder_->PassThroughOpen();
}

void LiveBoard::AttachFrontEndChip(const ChipSite& site) {
  FrontEnd& fe = FrontEndOf(site.frontEnd);
  I2cSlave* model = nullptr;
  I2cBus::Gate gate;
  if (site.gated) {
    gate = [this] { return decoder_ != nullptr && decoder_->PassThroughOpen(); };
  }
  switch (site.tunerType) {
    case 41:
    case 48:
      if (site.type == kTuner && site.tunerType == 41) {
        auto tuner = std::make_unique<Tda8275aModel>(site.address, clock_, fe.path);
        fe.tda8275a = tuner.get();
        model = tuner.get();
        models_.push_back(std::move(tuner));
        // The tuner answers through the decoder's pass-through (where the
        // image puts it behind the decoder) or the demodulator's gate.
        gate = [this, frontEnd = site.frontEnd, gated = site.gated] {
          return TunerGateOpen(frontEnd, gated);
        };
        if (!site.gated) gate = {};
      } else if (site.type == kThirdChip && site.tunerType == 41) {
        auto demod = std::make_unique<Tda10046Model>(site.address, clock_, fe.path);
        fe.tda10046 = demod.get();
        Tda10046Model* d = demod.get();
        fe.digitalLocked = [d] { return d->Locked(); };
        fe.digitalIf = [d] { return d->ListeningIf(); };
        fe.digitalWindow = Tda10046Model::kCentreTolerance;
        fe.digitalKinds = {RfKind::Dvbt};
        model = d;
        models_.push_back(std::move(demod));
      }
      break;
    default:
      break;
  }
  if (model == nullptr) {
    AttachPlaceholder(site);
    return;
  }
  Plug(*model, site.bus, std::move(gate));
  sites_.push_back({site.type, site.frontEnd, model});
}

void LiveBoard::Route() {
  DecoderInputs inputs;
  inputs.tuner = {Saa7136Video::AnalogInput(LiveInputs::kTunerMode)};
  inputs.baseband[Saa7136Video::AnalogInput(LiveInputs::kCompositeMode)] =
      Program::Baseband(LiveInputs::kCompositePicture, true);
  inputs.baseband[Saa7136Video::AnalogInput(LiveInputs::kSVideoMode)] =
      Program::Baseband(LiveInputs::kSVideoPicture, false);
  FrontEnd* fe0 = frontEnds_.count(0) ? frontEnds_[0].get() : nullptr;
  CardContent::Route tuner;
  if (fe0 != nullptr && fe0->ifBlock) tuner = LockedAnalogStation(*fe0->ifBlock);
  if (video_) {
    CardContent::Route selected = SelectedInput(*video_, inputs, tuner);
    for (uint32_t port = 0; port < 2; ++port) content_.RouteVideo(port, selected);
    for (uint32_t input = 0; input < 2; ++input) content_.RouteAudio(input, selected);
    signals_ =
        std::make_unique<DecoderSignals>(*video_, audio_.get(), inputs, [this] { return LockedStation(0); });
    signals_->Watch(clock_, options_.signalPeriod);
  }
  for (auto& [number, fe] : frontEnds_) {
    if (!fe->digitalLocked || number >= 4) continue;
    FrontEnd* f = fe.get();
    content_.RouteTransport(number, [f] {
      if (!f->digitalLocked()) return Program::Nothing();
      for (RfKind kind : f->digitalKinds) {
        if (auto r = f->path.AtIf(f->digitalIf(), f->digitalWindow, {kind})) return Program::Of(*r->station);
      }
      return Program::Nothing();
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

Tda10046Model* LiveBoard::Tda10046(uint8_t frontEnd) {
  const FrontEnd* fe = FindFrontEnd(frontEnd);
  return fe ? fe->tda10046 : nullptr;
}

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
