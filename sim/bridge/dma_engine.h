// The bridge's DMA engine. Each running channel fills one buffer slot per
// period of virtual time: the port's content goes, line by line, through the
// MMU (address bits 21 and up pick the sub-block, the BAM's current slot the
// page table, the page-table entry the page) into simulated RAM; then the BAM
// moves to the next slot, the port's status shows the field now captured, and
// the channel's MSI vector (= channel number) is raised. A channel runs while
// its port runs, its BAM is enabled and its MMU sub-block is ready.
//
// Periods: video and VBI one field (20 ms by default); a transport-stream slot
// its bytes at the port's bit rate (50 Mbit/s by default); an audio slot its
// frames at the input's sample rate (48 kHz by default).
//
// With a content source (dma_content.h) the ports capture what the card is
// tuned or routed to instead, each at its source's rates (periods that add up
// exactly, so a long capture keeps its rate); packets cut at a slot's end go
// on in the next slot.
//
// Writes that land outside live simulated RAM (a page table or page that is
// not there) are recorded as DMA faults and dropped.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bridge/card_host.h"
#include "sim/bridge/dma_content.h"
#include "sim/bridge/dma_units.h"
#include "sim/bridge/msi_unit.h"

namespace sim {

class DmaEngine {
 public:
  static constexpr uint32_t kChannels = 12;

  struct Fault {
    uint32_t channel;
    uint64_t address;  // the DMA address, or the bus address that did not resolve
    uint32_t length;
  };

  DmaEngine(ICardHost& host, MsiUnit& msi, BamUnit& bam, MmuUnit& mmu, VipUnit* const (&vip)[2],
            FgpiUnit* const (&fgpi)[4], AiUnit* const (&ai)[2]);
  ~DmaEngine();
  DmaEngine(const DmaEngine&) = delete;
  DmaEngine& operator=(const DmaEngine&) = delete;

  // Starts the period of every channel that now runs and stops the others;
  // the card calls it after each write to a DMA unit and after a reset.
  void Update();
  // A card that left the bus or sits in D3 moves no data.
  void SetHalted(bool halted);

  // Rates.
  void SetFieldPeriod(SimTime period) { fieldPeriod_ = period; }
  void SetTransportBitRate(uint64_t bitsPerSecond) { transportBitRate_ = bitsPerSecond; }
  void SetAudioSampleRate(uint32_t framesPerSecond) { audioRate_ = framesPerSecond; }

  // Content: null (the default) gives the numbered test content of
  // dma_sources.h. Not owned; it must outlive the engine or be unset first.
  void SetContent(IDmaContent* content) { content_ = content; }
  IDmaContent* Content() const { return content_; }

  // Fault knobs: a port that stalls (its channel neither fills slots nor
  // interrupts while it runs); a port event on a video input (channel 0 or 3)
  // that loses one field, so the fields change places in the slots.
  void SetStalled(uint32_t channel, bool stalled);
  void FlipFieldPhase(uint32_t videoChannel);

  const std::vector<Fault>& Faults() const { return faults_; }
  uint64_t FaultCount() const { return faultCount_; }
  uint64_t SlotsFilled(uint32_t channel) const { return channel < kChannels ? channels_[channel].filled : 0; }
  bool Running(uint32_t channel) const;

 private:
  enum class Kind { None, Video, Vbi, Transport, Audio };
  struct Channel {
    Kind kind = Kind::None;
    uint32_t port = 0;
    uint64_t event = 0;
    bool stalled = false;
    uint64_t filled = 0;
    uint64_t fields = 0;   // video and VBI: fields captured (or skipped)
    uint64_t packets = 0;  // transport stream: packets sent
    uint32_t frames = 0;   // audio: stereo frames sent
    // With content: frames sent (64 bits), the remainder of the last
    // period's division, and a packet cut at a slot's end.
    uint64_t contentFrames = 0;
    uint64_t remainder = 0;
    uint8_t packet[188] = {};
    uint32_t packetUsed = 188;
  };

  // Whether the port that feeds the channel's BAM and MMU resources runs.
  bool PortRuns(uint32_t channel) const;
  SimTime Period(uint32_t channel);
  void Schedule(uint32_t channel);
  void OnPeriod(uint32_t channel);
  void Fill(uint32_t channel);
  void FillContent(uint32_t channel);
  // `units` at `rate` a second, in nanoseconds, the division's remainder
  // carried from one call to the next.
  static SimTime Exact(uint64_t units, uint64_t rate, uint64_t& remainder);
  void ShowField(uint32_t channel);
  // Writes `length` bytes at DMA address `address` of the channel's current slot.
  void Write(uint32_t channel, uint64_t address, const uint8_t* data, uint32_t length);
  void RecordFault(uint32_t channel, uint64_t address, uint32_t length);

  ICardHost& host_;
  MsiUnit& msi_;
  BamUnit& bam_;
  MmuUnit& mmu_;
  VipUnit* vip_[2];
  FgpiUnit* fgpi_[4];
  AiUnit* ai_[2];
  Channel channels_[kChannels];
  bool halted_ = false;
  SimTime fieldPeriod_ = 20'000'000;
  uint64_t transportBitRate_ = 50'000'000;
  uint32_t audioRate_ = 48000;
  std::vector<Fault> faults_;
  uint64_t faultCount_ = 0;
  std::vector<uint8_t> line_;
  IDmaContent* content_ = nullptr;
};

}  // namespace sim
