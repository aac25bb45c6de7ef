// CardHost: the machine a host program records from. It starts the kernel
// world (paced to the wall clock, or as fast as the program consumes what
// the card captures), loads the capture driver through the PnP manager
// stand-in on one live simulated card with the real decoder layer and front
// ends, and hands out the card's kernel-streaming filters as links for the
// proxy. Only plain types cross this header, so graph-side code can use it.
//
// Built on the driver-on-live-card harness (driver_live_card).
//
// Ownership: every link and proxy made from a host must be closed before
// the host stops the card (Stop(), or the destructor).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ksproxy/ks_link.h"

class KsClient;

namespace sim {
class LiveBoard;
class RfScene;
}  // namespace sim

namespace cardhost {

struct CardHostOptions {
  // A board type name of BoardNames(); empty: the default board.
  std::string board;
  // Virtual time paced to the wall clock (scaled); otherwise it runs as fast
  // as the program lets it (see SetTimeHold).
  bool realTime = true;
  double realTimeScale = 1.0;
  // The kernel scheduler's seed (the order of runnable threads); none:
  // TVB_KERNEL_SEED when it is set, else 1.
  std::optional<uint64_t> seed;
  // As fast as possible: the thread that calls Start keeps the simulated CPU
  // from then on, until ReleaseCpu (or Stop), so the kernel's threads run
  // only while that thread waits in the kernel. Whatever it does outside the
  // kernel meanwhile (building a graph, loading filters) takes no virtual
  // time and changes nothing on the card: the same calls give the same
  // machine, run after run. No effect in real time.
  bool holdCpu = false;
};

// A board type: what its driver publishes on the card, so what it records.
// Every board has the analog capture filter with its crossbar: the
// composite and S-Video inputs.
struct BoardType {
  std::string name;       // the tuner module's type code, or "dual"
  std::string hardware;   // its front end's chips
  bool analogTv = false;  // the analog tuner (TV channels)
  bool fmRadio = false;   // the tuner's FM radio mode
  // Delivery systems its digital tuners receive ("DVB-T", "ATSC", "DVB-S";
  // "ATSC" covers cable QAM through the same tuner).
  std::vector<std::string> digital;
};
// Every board type; the first ("41") is the default.
const std::vector<BoardType>& BoardTypes();
std::vector<std::string> BoardNames();
// One line per board type: its name, what it records, its chips.
std::string DescribeBoards();

// The card's filters as published (kernel-streaming category and friendly
// name suffix decide which one).
enum class CardFilter {
  AnalogCapture,   // " Analog Capture": video, VBI and audio capture pins
  AnalogTvTuner,   // " Analog TV Tuner"
  AnalogTvAudio,   // " Analog TV Audio"
  Crossbar,        // the card's crossbar (inputs to the decoder)
  DigitalTuner,    // the first BDA tuner (" DVBT Tuner", " ATSC Tuner", ...)
  DigitalCapture,  // " Digital Capture...": the transport-stream pin
  MainDevice,      // " Main Device"
};

class CardHost {
 public:
  explicit CardHost(const CardHostOptions& options = {});
  // Stops the card if it still runs (problems are then lost: call Stop()).
  ~CardHost();
  CardHost(const CardHost&) = delete;
  CardHost& operator=(const CardHost&) = delete;

  // Makes the world, loads the driver and starts the card. False with
  // Error() set when any step fails.
  bool Start();
  const std::string& Error() const { return error_; }
  const CardHostOptions& Options() const { return options_; }

  // The filter's link (null with *status set, or kStatusNotFound when the
  // card publishes no such filter).
  std::unique_ptr<ksproxy::KsLinkFilter> Open(CardFilter which, int32_t* status = nullptr);
  // The same for a filter of a kernel-streaming category (16 bytes) whose
  // friendly name ends with `nameSuffix` (empty: the card's first of it).
  std::unique_ptr<ksproxy::KsLinkFilter> Open(const ksproxy::Guid16& category, const std::string& nameSuffix,
                                              int32_t* status = nullptr);
  // Friendly names of every filter the card published, sorted.
  std::vector<std::string> FilterNames();

  // Virtual time, nanoseconds since the world started.
  int64_t NowNs() const;
  // Lets `ms` of virtual time pass, the calling thread waiting in the kernel
  // (in real time that is as long on the wall clock).
  void Wait(int64_t ms);
  // As fast as possible: while `behind` answers true (a consumer has not
  // taken what the card captured so far), virtual time stands still, so
  // the driver never runs out of buffers because the program is slower than
  // the card, however slow the machine. `behind` is asked by a thread that
  // holds the simulated CPU, so it may read kernel-side state (frames
  // filled and not yet read: true only while the consumer has something to
  // work on, else the clock the card needs would stand still for ever).
  // Null clears it (no call of `behind` is in progress or follows once this
  // returns). No effect in real time.
  void SetTimeHold(std::function<bool()> behind);
  // Virtual time stands still now for a consumer that is behind; a program
  // that sees no progress for long while it is says so and clears the hold.
  bool TimeHeld() const;
  struct HoldStats {
    int64_t holds = 0;              // times virtual time stood still
    double heldWallSeconds = 0;     // wall clock spent standing still
    double longestWallSeconds = 0;  // the longest of them
  };
  HoldStats TimeHoldStats() const;

  // The card leaves the bus during operation (surprise removal); the driver
  // is told and the device removed. STATUS value of the removal.
  int32_t SurpriseRemove();
  // Gives up the simulated CPU the calling thread kept from Start
  // (holdCpu): call it on that thread. While it kept it, no other program
  // thread came into the kernel (they wait for the CPU: the time hold's, a
  // graph's pin readers), so none came in between its steps at moments the
  // wall clock decided. They come in now, all at one instant: first this
  // waits (on the wall clock, `wallSeconds` at most) until `programThreads`
  // of them wait for the CPU. From then on virtual time runs while a
  // program thread waits for the card (see SetTimeHold).
  void ReleaseCpu(int programThreads = 0, double wallSeconds = 10.0);

  // Stops and removes the card, unloads the driver and checks the world:
  // true when no verifier error, kernel-streaming object, pool block,
  // thread, timer or handle was left; Problems() lists what was.
  bool Stop();
  // Verifier errors so far (and, after Stop, leftovers).
  std::vector<std::string> Problems();

  // The card's kernel-streaming client (an administrator's process), for
  // paths that talk to the filters without the proxy (the BDA tuner and
  // transport capture of the digital recording); null while not started.
  KsClient* Client();

  // The simulated side, for tests and tools that change the air or the
  // card (call only while no kernel call is in progress on this thread).
  sim::LiveBoard* Board();
  sim::RfScene* Scene();

 private:
  struct Machine;
  bool Fail(const std::string& what);
  void HoldLoop();
  void WakeHold();

  CardHostOptions options_;
  std::string error_;
  std::unique_ptr<Machine> machine_;
};

}  // namespace cardhost
