/*
 * Runs the driver against a simulated live board inside a simulated kernel world. The constructor
 * builds the world and loads the driver through a PnP manager. On its first call, Start builds the
 * board, installs synthetic firmware, adds the device with the board's resources and writes
 * registry settings; every call then starts the device, and the kernel-streaming client is made on
 * the first success. Links, Link and Open find this card's filter interfaces through that client.
 * Shutdown tears everything down in order and returns what was left behind. The driver's debug
 * output is collected as trace lines.
 */
#include "driver/core/testing/live_card.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "driver/core/analog_vbi_audio_pins.h"
#include "driver/core/analog_video_pin.h"
#include "driver/core/capture_device.h"
#include "driver/core/debug_print.h"
#include "driver/core/device_object.h"
#include "driver/frontend/firmware_store.h"
#include "platform/kernel/world_ext.h"
#include "platform/ks/bdamedia.h"
#include "platform/ks/ks_world.h"
#include "sim/chips/synthetic_firmware.h"

namespace live_card {

namespace {

// The IF frequency Start writes to the registry when the board has a 3304 demodulator.
constexpr sim::Hz kDemod3304IfHz = sim::Demod3304Model::kDefaultIfHz;

// Enters the kernel for a harness call unless the thread holds it already.
class Enter {
 public:
  // Each public entry point makes one of these for its whole body.
  Enter() : scope_("live card") {}

 private:
  KernelAttachScope scope_;
};

}  // namespace

// The trace sink is installed before the driver loads, so the load's own prints are captured. A
// failed load is kept and returned by Start.
LiveCard::LiveCard(LiveCardOptions options) : options_(std::move(options)) {
  KernelWorldOptions w;
  w.seed = options_.scheduleSeed;
  w.realTime = options_.realTime;
  w.realTimeScale = options_.realTimeScale;
  w.attachCreator = options_.attachCreator;
  world_ = std::make_unique<KernelWorld>(w);
  Enter enter;
  KsResetOptions();
  SetDebugPrintSink(&LiveCard::TraceSink, this);
  pnp_ = std::make_unique<PnpManager>();
  loadStatus_ = pnp_->LoadDriver(&DriverEntry);
}

// Any problems Shutdown finds here are discarded; tests call Shutdown themselves to see them.
LiveCard::~LiveCard() {
  if (!down_) Shutdown();
}

// Joins module and text and strips trailing newlines. Printing to stderr happens outside the lock.
void LiveCard::TraceSink(void* context, const char* module, uint32_t, const char* text) {
  auto* self = static_cast<LiveCard*>(context);
  std::string line = std::string(module) + ": " + text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (self->options_.traceToStderr) std::fprintf(stderr, "%s\n", line.c_str());
  // Once 20000 lines are held, the oldest 10000 are dropped, so between 10000 and 20000 recent
  // lines survive.
  std::lock_guard<std::mutex> hold(self->traceLock_);
  // Keep the last lines only: a long run traces without end.
  if (self->trace_.size() >= 20000) self->trace_.erase(self->trace_.begin(), self->trace_.begin() + 10000);
  self->trace_.push_back(std::move(line));
}

// Returns a copy taken under the lock, so the caller never reads the vector while the sink
// appends.
std::vector<std::string> LiveCard::Trace() const {
  std::lock_guard<std::mutex> hold(traceLock_);
  return trace_;
}

void LiveCard::ClearTrace() {
  std::lock_guard<std::mutex> hold(traceLock_);
  trace_.clear();
}

// Each image is generated from the file's size and firmwareSeed, written where the driver looks
// for firmware, and handed to the chip model. The driver therefore loads the same bytes the model
// expects. Front ends 0 to 3 are tried, and only the demodulators present get an image.
void LiveCard::InstallFirmware() {
  auto put = [this](FirmwareId id) {
    const FirmwareFile& file = FirmwareFileOf(id);
    std::vector<uint8_t> image = sim::SyntheticFirmware(file.size, options_.firmwareSeed);
    world_->PutFile(std::string(kDefaultFirmwareDirectory) + "\\" + file.name, image);
    return image;
  };
  for (uint8_t fe = 0; fe < 4; ++fe) {
    if (sim::Tda10046Model* demod = board_->Tda10046(fe)) demod->InstallFirmware(put(FirmwareId::Tda10046));
    if (sim::Tda10048Model* demod = board_->Tda10048(fe)) demod->InstallFirmware(put(FirmwareId::Tda10048));
    if (sim::Af9013Model* demod = board_->Af9013(fe)) demod->InstallFirmware(put(FirmwareId::Af9013));
  }
}

// The board and device are made only once, so a later call after Stop only starts the device
// again.
NTSTATUS LiveCard::Start() {
  Enter enter;
  if (loadStatus_ != STATUS_SUCCESS) return loadStatus_;
  if (!board_) {
    sim::CardPlacement placement;
    placement.barPhysical = kBarPhysical;
    placement.lineMode = HwInterruptMode::Level;
    board_ = std::make_unique<sim::LiveBoard>(options_.image, options_.config, placement, options_.board);
    InstallFirmware();
    sim::KernelCard& k = board_->Card();
    // Nothing reads the register log of a live card, which runs for as long
    // as a recording.
    k.Card().Log().SetEnabled(false);
    PnpDeviceResources r;
    r.barPhysical = k.BarPhysical();
    r.barLength = uint32_t(k.BarLength());
    r.vector = HwInterruptVector(k.Line());
    r.interruptFlags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    // The PCI device number sits in the upper 16 bits of the address and the lower 16 bits are
    // zero.
    r.address = kPciDevice << 16;
    NTSTATUS added = STATUS_UNSUCCESSFUL;
    device_ = pnp_->AddDevice(k.Function(), r, &added);
    if (device_ < 0 || added != STATUS_SUCCESS) return added;
    // What the board's installation writes: the tuner puts the ATSC and QAM
    // IFs where the board's 3304 listens.
    if (board_->Demod3304() != nullptr) {
      world_->SetRegistryDword(DriverKey() + "\\Parameters", "TDA18271_IF_FREQ", uint32_t(kDemod3304IfHz));
      world_->SetRegistryDword(DriverKey() + "\\Parameters", "TDA18271_IF_FREQ_QAM",
                               uint32_t(kDemod3304IfHz));
    }
    // These are written after the IF values, so an option with the same key and name replaces
    // them.
    for (const auto& [key, name, value] : options_.settings)
      world_->SetRegistryDword(DriverKey() + "\\" + key, name, value);
  }
  NTSTATUS status = pnp_->StartDevice(device_);
  if (status == STATUS_SUCCESS && !client_)
    client_ = std::make_unique<KsClient>("graph", options_.administrator);
  return status;
}

// Without a device that was added, the call returns STATUS_INVALID_DEVICE_STATE.
NTSTATUS LiveCard::Stop() {
  Enter enter;
  return device_ >= 0 ? pnp_->StopDevice(device_) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS LiveCard::Remove() {
  Enter enter;
  return device_ >= 0 ? pnp_->RemoveDevice(device_) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS LiveCard::SurpriseRemove() {
  Enter enter;
  if (device_ < 0) return STATUS_INVALID_DEVICE_STATE;
  sim::KernelCard& k = board_->Card();
  // The PnP manager is handed the step that makes the simulated card vanish, to run within its
  // surprise-removal sequence.
  return pnp_->SurpriseRemoveDevice(device_, [&k] { k.SurpriseRemove(); });
}

// Returns null if any step is missing: no device, no top device object, or no KS device.
CCaptureDevice* LiveCard::Context() {
  if (device_ < 0) return nullptr;
  PDEVICE_OBJECT top = pnp_->Top(device_);
  if (top == nullptr) return nullptr;
  PKSDEVICE device = KsGetDeviceForDeviceObject(top);
  return device != nullptr ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
}

std::string LiveCard::DriverKey() {
  return device_ >= 0 ? pnp_->DriverKey(device_) : std::string();
}

// Keeps only links that end with this card's PCI device number. For device 0x0A, the tag "0A" must
// be the two characters starting five from the end. Links shorter than 38 characters are skipped,
// and without a client the list is empty.
std::vector<std::string> LiveCard::Links(const GUID& category) {
  std::vector<std::string> out;
  if (!client_) return out;
  char tag[8];
  std::snprintf(tag, sizeof tag, "%02X", kPciDevice);
  for (const std::string& link : client_->Interfaces(category)) {
    // "...{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxPPFF}": PP the PCI device number.
    if (link.size() >= 38 && link.compare(link.size() - 5, 2, tag) == 0) out.push_back(link);
  }
  return out;
}

// An empty suffix takes the first link. Otherwise the first link whose FriendlyName ends with the
// suffix is taken, and an empty string means none matched.
std::string LiveCard::Link(const GUID& category, std::string_view nameSuffix) {
  for (const std::string& link : Links(category)) {
    if (nameSuffix.empty()) return link;
    const std::string name = client_->InterfaceString(link, "FriendlyName").value_or("");
    if (name.size() >= nameSuffix.size() &&
        name.compare(name.size() - nameSuffix.size(), nameSuffix.size(), nameSuffix) == 0)
      return link;
  }
  return {};
}

std::unique_ptr<KsFilterHandle> LiveCard::Open(const GUID& category, std::string_view nameSuffix,
                                               NTSTATUS* status) {
  const std::string link = Link(category, nameSuffix);
  if (link.empty()) {
    if (status) *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
  }
  return client_->OpenFilter(link, status);
}

// A negative interval is relative, in 100 ns units, so 10 ms becomes -100000.
void LiveCard::RunFor(int64_t ms) {
  Enter enter;
  LARGE_INTEGER wait;
  wait.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// Only the first call does the work; later calls return an empty list. The client goes first and
// then the PnP manager, which removes the device, then the board; only after that are live
// objects, verifier errors and leftovers read. The debug sink is cleared before the world goes.
std::vector<std::string> LiveCard::Shutdown() {
  std::vector<std::string> problems;
  if (down_) return problems;
  down_ = true;
  {
    Enter enter;
    client_.reset();
    pnp_.reset();  // removes the device
    board_.reset();
    KsLiveObjects live = KsLiveObjectCount();
    if (!live.Empty()) problems.push_back("kernel-streaming objects left: " + live.Describe());
    KsResetOptions();
    // Read under the CPU: in real time the clock thread still attaches and
    // leaves (changing the thread list) until the world goes.
    for (std::string& e : world_->TakeErrors()) problems.push_back(std::move(e));
    KernelLeftovers left = world_->Leftovers();
    if (!left.Empty()) problems.push_back(left.detail);
  }
  SetDebugPrintSink(nullptr, nullptr);
  world_.reset();
  return problems;
}

// The header is copied from the video capture range, with FormatSize set to the whole structure.
// YUY2 uses 2 bytes per pixel, and a negative (top-down) height counts by its magnitude, so 720 x
// 576 gives 829440 bytes, which is also the sample size.
std::vector<uint8_t> VideoFormat(int32_t width, int32_t height, int64_t frameTime) {
  KS_DATAFORMAT_VIDEOINFOHEADER f{};
  std::memcpy(&f.DataFormat, &VideoCaptureRange(false, 0).DataRange, sizeof(KSDATAFORMAT));
  f.DataFormat.FormatSize = sizeof f;
  KS_VIDEOINFOHEADER& h = f.VideoInfoHeader;
  h.rcSource = {0, 0, width, height};
  h.rcTarget = {0, 0, width, height};
  h.AvgTimePerFrame = frameTime;
  h.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  h.bmiHeader.biWidth = width;
  h.bmiHeader.biHeight = height;
  h.bmiHeader.biPlanes = 1;
  h.bmiHeader.biBitCount = 16;
  h.bmiHeader.biCompression = AnalogVideo::kYuy2;
  h.bmiHeader.biSizeImage = uint32_t(width) * 2 * uint32_t(height < 0 ? -height : height);
  f.DataFormat.SampleSize = h.bmiHeader.biSizeImage;
  std::vector<uint8_t> bytes(sizeof f);
  std::memcpy(bytes.data(), &f, sizeof f);
  return bytes;
}

// Format tag 1 is PCM. The KSDATAFORMAT head is followed by the WAVEFORMATEX inside a buffer of
// kFormatSize bytes. For 2 channels of 16 bits at 48000 Hz, the block is 4 bytes and the rate is
// 192000 bytes per second. The sample size is one block.
std::vector<uint8_t> PcmFormat(uint32_t channels, uint32_t rate, uint32_t bits) {
  std::vector<uint8_t> bytes(CAudioCapturePin::kFormatSize);
  KSDATAFORMAT head = kAudioCaptureRange.DataRange;
  head.FormatSize = CAudioCapturePin::kFormatSize;
  WAVEFORMATEX wave{};
  wave.wFormatTag = 1;
  wave.nChannels = WORD(channels);
  wave.nSamplesPerSec = rate;
  wave.wBitsPerSample = WORD(bits);
  wave.nBlockAlign = WORD(channels * bits / 8);
  wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
  head.SampleSize = wave.nBlockAlign;
  std::memcpy(bytes.data(), &head, sizeof head);
  std::memcpy(bytes.data() + sizeof head, &wave, sizeof wave);
  return bytes;
}

// It uses the same major format, subtype and specifier as the transport capture filter's output
// range, with kTransportFrameBytes as its sample size.
std::vector<uint8_t> TransportFormat() {
  KSDATAFORMAT f{.FormatSize = sizeof(KSDATAFORMAT),
                 .SampleSize = kTransportFrameBytes,
                 .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                 .SubFormat = KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT,
                 .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
  const auto* b = reinterpret_cast<const uint8_t*>(&f);
  return {b, b + sizeof f};
}

}  // namespace live_card
