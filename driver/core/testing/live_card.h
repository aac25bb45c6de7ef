// Test harness (driver/core/testing, library driver_live_card): the whole
// driver on a live simulated card. A KernelWorld (virtual time, or paced to
// the wall clock for a host program), the driver loaded by the PnP manager
// stand-in with the REAL decoder layer (driver_decoder, driver_decoder_glue)
// and the REAL front-end drivers (driver_frontend) linked in, one card with
// a sim::LiveBoard of the chosen board type (its chips the live models, the
// default RF scene, the content on the DMA engine), the firmware the board's
// chips boot from in the in-memory file system and in their models, and a
// kernel-streaming client that opens the card's filters by category.
//
// Never link this with the stand-ins (driver_decoder_fake,
// driver_decoder_glue_fake, driver_frontend_fake): they replace the real
// libraries at link time.
//
// No GoogleTest in here: problems (kernel verifier errors, objects left) come
// back from Shutdown() as text, so a tool can use the harness as well.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/world.h"
#include "platform/ks/client.h"
#include "sim/boards/board_images.h"
#include "sim/boards/live_board.h"

class CCaptureDevice;

namespace live_card {

struct LiveCardOptions {
  // The board type: its EEPROM image (given the live wiring by the board).
  sim::BoardImage image = sim::boards::ModuleBoard(41);
  sim::CardConfig config{};
  sim::LiveBoardOptions board{};
  // Virtual time paced to the wall clock (host programs), scaled.
  bool realTime = false;
  double realTimeScale = 1.0;
  // The constructing thread holds the CPU (tests). A host program turns it
  // off; every harness call then enters the kernel itself.
  bool attachCreator = true;
  // The kernel scheduler's seed: TVB_KERNEL_SEED when set, else 1.
  uint64_t scheduleSeed = KernelScheduleSeed();
  // Seed of the synthetic firmware images the chips boot.
  uint64_t firmwareSeed = 23;
  // The client's process is an administrator's.
  bool administrator = true;
  // Driver trace lines go to standard error as they come (else they are
  // kept: Trace()).
  bool traceToStderr = false;
  // Registry values set before the card starts: (key below the card's
  // driver key, e.g. "Parameters" or "AnlgVideoCap", name, value).
  std::vector<std::tuple<std::string, std::string, uint32_t>> settings;
};

class LiveCard {
 public:
  explicit LiveCard(LiveCardOptions options = {});
  // Shuts down if Shutdown was not called (problems are then dropped).
  ~LiveCard();
  LiveCard(const LiveCard&) = delete;
  LiveCard& operator=(const LiveCard&) = delete;

  // The driver's load status (DriverEntry).
  NTSTATUS LoadStatus() const { return loadStatus_; }
  // Puts the card on the bus, adds and starts its device.
  NTSTATUS Start();
  NTSTATUS Stop();
  NTSTATUS Remove();
  // The card leaves the bus, then the PnP manager tells the driver.
  NTSTATUS SurpriseRemove();

  KernelWorld& World() { return *world_; }
  PnpManager& Pnp() { return *pnp_; }
  sim::LiveBoard& Board() { return *board_; }
  KsClient& Client() { return *client_; }
  // The device context while the device exists.
  CCaptureDevice* Context();
  std::string DriverKey();
  uint32_t PciDevice() const { return kPciDevice; }

  // The link of this card's first filter of `category` (whose friendly name
  // ends with `nameSuffix` when one is given); empty when none.
  std::string Link(const GUID& category, std::string_view nameSuffix = {});
  std::vector<std::string> Links(const GUID& category);
  std::unique_ptr<KsFilterHandle> Open(const GUID& category, std::string_view nameSuffix = {},
                                       NTSTATUS* status = nullptr);

  // The driver's trace lines so far ("module: text"; the last 10,000 or
  // more). Safe from any thread.
  std::vector<std::string> Trace() const;
  void ClearTrace();

  // Lets `ms` of virtual time pass (the calling thread waits in the kernel).
  void RunFor(int64_t ms);

  // Closes the client, removes the card and takes the machine down; what
  // was left behind or reported, one line each (empty when clean).
  std::vector<std::string> Shutdown();

  static constexpr uint32_t kPciDevice = 0x10;
  static constexpr uint64_t kBarPhysical = 0xE0000000;

 private:
  void InstallFirmware();
  static void TraceSink(void* context, const char* module, uint32_t level, const char* text);

  LiveCardOptions options_;
  std::unique_ptr<KernelWorld> world_;
  std::unique_ptr<PnpManager> pnp_;
  std::unique_ptr<sim::LiveBoard> board_;
  std::unique_ptr<KsClient> client_;
  NTSTATUS loadStatus_ = STATUS_UNSUCCESSFUL;
  int device_ = -1;
  bool down_ = false;
  mutable std::mutex traceLock_;
  std::vector<std::string> trace_;
};

// The analog capture filter's pins and the formats a client connects them
// with: YUY2 of width x height (a frame every `frameTime` 100 ns units), PCM.
inline constexpr ULONG kVideoPin = 0, kVbiPin = 1, kAudioPin = 2;
inline constexpr ULONG kVideoFrameHeader = 128;  // stream header and frame info
std::vector<uint8_t> VideoFormat(int32_t width, int32_t height, int64_t frameTime);
std::vector<uint8_t> PcmFormat(uint32_t channels = 2, uint32_t rate = 48000, uint32_t bits = 16);
// The transport-stream capture filter's output pin and its format (frames
// of 698 packets).
inline constexpr ULONG kTransportPin = 1;
inline constexpr ULONG kTransportFrameBytes = 188 * 698;
std::vector<uint8_t> TransportFormat();

}  // namespace live_card
