// The sample path of the audio encoder filter against a scripted timing
// interface: the FIFO and correction cases, grants, stamps, end of stream,
// restart, input formats and buffers larger than the FIFO.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "filters/audio_encoder/filter/audio_encoder_filter.h"
#include "filters/audio_encoder/filter/testing/audio_graph.h"
#include "filters/audio_encoder/testing/test_support.h"
#include "filters/common/mce_sync.h"

namespace {

using audio_encoder::CQuorAudioEncoder;
using audio_filter_test::AudioGraph;
using audio_filter_test::ScriptedSync;

int16_t Signal(int64_t k, int c) {
  return static_cast<int16_t>(std::lround(12000.0 * std::sin(0.037 * static_cast<double>(k) + 0.5 * c)) | 1);
}

// Interleaved stereo of frames [first, first + count).
std::vector<uint8_t> Pcm(int64_t first, int64_t count) {
  std::vector<uint8_t> out(static_cast<size_t>(count) * 4);
  for (int64_t k = 0; k < count; ++k)
    for (int c = 0; c < 2; ++c) {
      const int16_t v = Signal(first + k, c);
      std::memcpy(&out[static_cast<size_t>(k * 4 + c * 2)], &v, 2);
    }
  return out;
}

// The filter made directly (its FIFO is visible), in a graph whose sink
// answers the scripted timing interface; the test thread delivers samples
// itself through the filter's input pin.
class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    HRESULT hr = S_OK;
    filter_ = static_cast<CQuorAudioEncoder*>(CQuorAudioEncoder::CreateInstance(nullptr, &hr));
    ASSERT_NE(filter_, nullptr);
    filter_->NonDelegatingAddRef();
  }
  void Start(bool withSync = true, WORD channels = 2, WORD bits = 16) {
    AudioGraph::Options o;
    o.sync = withSync ? &sync_ : nullptr;
    o.channels = channels;
    o.bits = bits;
    o.paced = true;  // the test delivers the samples itself
    graph_ = std::make_unique<AudioGraph>(static_cast<IBaseFilter*>(filter_), o);
    ASSERT_EQ(graph_->Connect(), S_OK);
    ASSERT_EQ(graph_->graph.control->Run(), S_OK);
    ASSERT_EQ(graph_->encoderIn->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input_)), S_OK);
    HRESULT hr = S_OK;
    auto* a = new CMemAllocator("test input", nullptr, &hr);
    a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&allocator_));
    ALLOCATOR_PROPERTIES request = {2, 2100000, 1, 0}, actual{};
    ASSERT_EQ(allocator_->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator_->Commit(), S_OK);
  }
  void TearDown() override {
    if (input_ != nullptr) input_->Release();
    if (allocator_ != nullptr) {
      allocator_->Decommit();
      allocator_->Release();
    }
    graph_.reset();
    filter_->NonDelegatingRelease();
    CoUninitialize();
  }
  // Delivers bytes as one sample starting at the given time (carrying a new
  // type when one is given).
  HRESULT Send(const std::vector<uint8_t>& bytes, REFERENCE_TIME start, const CMediaType* type = nullptr) {
    IMediaSample* s = nullptr;
    EXPECT_EQ(allocator_->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    s->SetActualDataLength(static_cast<LONG>(bytes.size()));
    if (type != nullptr) {
      EXPECT_EQ(s->SetMediaType(const_cast<CMediaType*>(type)), S_OK);
    }
    REFERENCE_TIME stop = start + 1;
    s->SetTime(&start, &stop);
    const HRESULT hr = input_->Receive(s);
    s->Release();
    return hr;
  }
  void Answer(HRESULT hr, LONG frames, LONG correction) { sync_.answers.push_back({hr, frames, correction}); }
  std::vector<uint8_t> Fifo() { return filter_->Fifo().Contents(); }
  size_t Delivered() { return graph_->sink->SampleCount(); }
  // The allocator the encoder's output delivers from.
  IMemAllocator* OutputAllocator() {
    IMemInputPin* memInput = nullptr;
    EXPECT_EQ(graph_->sink->InputPin()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&memInput)),
              S_OK);
    IMemAllocator* allocator = nullptr;
    EXPECT_EQ(memInput->GetAllocator(&allocator), S_OK);
    memInput->Release();
    return allocator;
  }

  ScriptedSync sync_;
  CQuorAudioEncoder* filter_ = nullptr;
  std::unique_ptr<AudioGraph> graph_;
  IMemInputPin* input_ = nullptr;
  IMemAllocator* allocator_ = nullptr;
};

// Frames the engine makes from exactly these work-buffer bytes.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& work) {
  audio_encoder::EncoderOwner owner;
  auto encoder = audio_encoder::CEncoder::Create(&owner);
  audio_encoder::EncodeFrameIo io;
  io.SampleRate = 48000;
  io.Layer = 2;
  io.Quality = 1;
  io.BitRateIndex = 14;
  io.Channels = 2;
  io.StereoFlag = 1;
  io.OutCapacity = 0x50000;
  io.InBytes = static_cast<uint32_t>(work.size());
  io.InPtr = work.data();
  std::vector<uint8_t> out;
  while (encoder->EncodeFrame(&io) == audio_encoder::kEncodeOk)
    out.insert(out.end(), io.OutPtr, io.OutPtr + io.OutBytes);
  return out;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- The FIFO and correction table ------------------------------------------
TEST_F(StreamingTest, AppendOnlyAndAnEmptyBufferIsAnnouncedToo) {
  Start();
  Answer(S_OK, 0, 0);
  ASSERT_EQ(Send(Pcm(0, 2500), 0), S_OK);  // {0, 0}: appended only
  EXPECT_EQ(Fifo(), Pcm(0, 2500));
  EXPECT_EQ(Delivered(), 0u);
  // An empty buffer is announced with no samples, and its answer releases
  // what is held.
  Answer(S_OK, 1, 0);
  ASSERT_EQ(Send({}, 50000), S_OK);
  ASSERT_EQ(sync_.reports.size(), 2u);
  EXPECT_EQ(sync_.reports[0].count, 2500);
  EXPECT_EQ(sync_.reports[1].count, 0);
  EXPECT_EQ(sync_.reports[1].start, 50000);
  EXPECT_EQ(sync_.nextAnswer, 2u);
  EXPECT_EQ(Delivered(), 1u);
  EXPECT_EQ(Fifo(), Pcm(1152, 2500 - 1152));
}

TEST_F(StreamingTest, APartialSampleFrameAtTheEndOfABufferIsNotBuffered) {
  // Its bytes would put every later sample into the wrong channel.
  Start();
  for (size_t extra : {1u, 2u, 3u}) {
    SCOPED_TRACE(extra);
    filter_->Stop();
    filter_->Run(0);
    sync_.reports.clear();
    std::vector<uint8_t> odd = Pcm(0, 100);
    odd.resize(odd.size() + extra, 0x5A);
    ASSERT_EQ(Send(odd, 0), S_OK);
    ASSERT_EQ(Send(Pcm(100, 50), 0), S_OK);
    ASSERT_EQ(sync_.reports.size(), 2u);
    EXPECT_EQ(sync_.reports[0].count, 100);
    EXPECT_TRUE(Fifo() == Pcm(0, 150));
  }
}

TEST_F(StreamingTest, GrantTable) {
  Start();
  struct Row {
    const char* what;
    int64_t held;  // frames in the FIFO before (appended with {0,0})
    int64_t sent;  // frames of the buffer that brings the answer
    LONG frames, correction;
    size_t delivered;
    int64_t left;  // frames held after
  } rows[] = {
      {"{2,0} with 10,000 bytes: two frames, 784 bytes stay", 0, 2500, 2, 0, 2, 196},
      {"{1,0} with 3000 bytes: nothing", 0, 750, 1, 0, 0, 750},
      {"{3,0} with 10,000 bytes: three frames, silence in front", 0, 2500, 3, 0, 3, 0},
      {"a grant of 60 frames (more than the work buffer)", 48000, 21120, 60, 0, 60, 0},
      {"n = 40,000, m = 0 (read unsigned)", 48000, 2000, 0, MceSyncPackCorrection(40000, 0), 0, 10000},
  };
  int64_t at = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    filter_->Stop();
    filter_->Run(0);  // a fresh FIFO
    sync_.answers.clear();
    sync_.nextAnswer = 0;
    const size_t before = Delivered();
    if (r.held > 0) {
      Answer(S_OK, 0, 0);
      ASSERT_EQ(Send(Pcm(at, r.held), 0), S_OK);
    }
    Answer(S_OK, r.frames, r.correction);
    ASSERT_EQ(Send(Pcm(at + r.held, r.sent), 0), S_OK);
    EXPECT_EQ(Delivered() - before, r.delivered);
    EXPECT_EQ(filter_->Fifo().Frames(), r.left);
    at += r.held + r.sent;
  }
}

TEST_F(StreamingTest, ZeroFillAndLongGrantsCodeExactlyTheExpectedPcm) {
  Start();
  // {3, 0} with 10,000 bytes: 3824 zero bytes, then the 10,000.
  Answer(S_OK, 3, 0);
  ASSERT_EQ(Send(Pcm(0, 2500), 0), S_OK);
  std::vector<uint8_t> work(3824, 0);
  work = Concat(work, Pcm(0, 2500));
  ASSERT_EQ(work.size(), 3u * 4608);
  EXPECT_EQ(audio_filter_test::Stream(graph_->sink->Samples()), Reference(work));
}

TEST_F(StreamingTest, SixtyFrameGrantIsCodedInPiecesWithNothingLost) {
  Start();
  Answer(S_OK, 0, 0);
  ASSERT_EQ(Send(Pcm(0, 48000), 0), S_OK);
  Answer(S_OK, 60, 0);
  ASSERT_EQ(Send(Pcm(48000, 21120), 0), S_OK);
  ASSERT_EQ(Delivered(), 60u);
  EXPECT_EQ(filter_->Fifo().Frames(), 0);
  // One engine codes the same samples into the same frames (the encoder's
  // history carries from one piece to the next).
  EXPECT_EQ(audio_filter_test::Stream(graph_->sink->Samples()), Reference(Pcm(0, 69120)));
}

TEST_F(StreamingTest, InsertAndSkipCorrections) {
  Start();
  // n = 100, m = 160: 60 frames of silence before the next 100.
  Answer(S_OK, 0, 0);
  ASSERT_EQ(Send(Pcm(0, 200), 0), S_OK);
  Answer(S_OK, 0, MceSyncPackCorrection(100, 160));
  ASSERT_EQ(Send(Pcm(200, 50), 0), S_OK);
  EXPECT_EQ(Fifo(), Concat(std::vector<uint8_t>(240, 0), Pcm(0, 250)));
  // n = 160, m = 100: the next 60 frames are skipped (the silence first).
  Answer(S_OK, 0, MceSyncPackCorrection(160, 100));
  ASSERT_EQ(Send(Pcm(250, 10), 0), S_OK);
  EXPECT_EQ(Fifo(), Pcm(0, 260));
  Answer(S_OK, 0, MceSyncPackCorrection(160, 100));
  ASSERT_EQ(Send(Pcm(260, 10), 0), S_OK);
  EXPECT_EQ(Fifo(), Pcm(60, 210));
  // Fewer held than to skip: emptied.
  filter_->Stop();
  filter_->Run(0);
  sync_.answers.clear();
  sync_.nextAnswer = 0;
  Answer(S_OK, 0, MceSyncPackCorrection(160, 100));
  ASSERT_EQ(Send(Pcm(0, 50), 0), S_OK);
  EXPECT_EQ(filter_->Fifo().Frames(), 0);
  // An insertion larger than the old scratch buffer's 48,000 frames is kept whole.
  Answer(S_OK, 0, MceSyncPackCorrection(0, 60000));
  ASSERT_EQ(Send(Pcm(0, 10), 0), S_OK);
  EXPECT_EQ(filter_->Fifo().Frames(), 60010);
  EXPECT_EQ(filter_->Fifo().Silence(), 60000u);
}

TEST_F(StreamingTest, NoTimingInterfaceDropsEverything) {
  Start(false);
  EXPECT_FALSE(filter_->HasSyncInterface());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(Pcm(0, 2500), 0), S_OK);
  EXPECT_EQ(Delivered(), 0u);
  EXPECT_EQ(filter_->Fifo().Frames(), 0);
}

TEST_F(StreamingTest, RefusedReportDropsTheBufferAndFalseAnswerGrantsNothing) {
  Start();
  EXPECT_EQ(sync_.streamInfo, (std::vector<LONG>{MCESYNC_AUDIO, 48000, 384000}));
  sync_.addResult = S_FALSE;  // video not started
  ASSERT_EQ(Send(Pcm(0, 2500), 0), S_OK);
  EXPECT_EQ(filter_->Fifo().Frames(), 0);
  EXPECT_EQ(sync_.nextAnswer, 0u);  // not asked
  sync_.addResult = S_OK;
  Answer(S_OK, 2, 0);
  ASSERT_EQ(Send(Pcm(0, 2500), 0), S_OK);
  EXPECT_EQ(Delivered(), 2u);
  // S_FALSE leaves the result untouched: the earlier {2, 0} must not be used
  // again, and the announced samples stay buffered.
  Answer(S_FALSE, 0, 0);
  ASSERT_EQ(Send(Pcm(2500, 2500), 0), S_OK);
  EXPECT_EQ(Delivered(), 2u);
  EXPECT_EQ(filter_->Fifo().Frames(), 196 + 2500);
  // A failing answer likewise.
  Answer(E_FAIL, 0, 0);
  ASSERT_EQ(Send(Pcm(5000, 100), 0), S_OK);
  EXPECT_EQ(Delivered(), 2u);
  EXPECT_EQ(filter_->Fifo().Frames(), 196 + 2600);
}

// ---- Stamps, formats, end of stream ------------------------------------------
TEST_F(StreamingTest, FramesAreStampedFromTheirFirstSample) {
  Start();
  // 1280-frame buffers (the capture pin's 5120 bytes) from 1,234,567 on.
  const REFERENCE_TIME t0 = 1234567;
  for (int k = 0; k < 30; ++k) {
    Answer(S_OK, k % 3 == 2 ? 3 : 0, 0);
    ASSERT_EQ(Send(Pcm(k * 1280, 1280), t0 + k * 1280LL * 10000000 / 48000), S_OK);
  }
  const auto samples = graph_->sink->Samples();
  ASSERT_EQ(samples.size(), 30u);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].start, t0 + static_cast<REFERENCE_TIME>(i) * 240000) << i;
    EXPECT_EQ(samples[i].stop, samples[i].start + 240000);
    EXPECT_TRUE(samples[i].syncPoint);
  }
  EXPECT_EQ(filter_->Fifo().Frames(), 30 * 1280 - 30 * 1152);
}

TEST_F(StreamingTest, DualChannelGoesAsPlainStereo) {
  // Mode 3 is coded and written as Mode 1: the output format block and every
  // frame header (mode bits 00) say stereo, and the frames are the stereo ones.
  filter_->SetEncoderSettings(2, 16, 3, 1, 48000);
  Start();
  MPEG1WAVEFORMAT f;
  const CMediaType out = graph_->sink->ConnectionType();
  ASSERT_GE(out.cbFormat, sizeof(f));
  std::memcpy(&f, out.pbFormat, sizeof(f));
  EXPECT_EQ(f.fwHeadMode, ACM_MPEG_STEREO);
  Answer(S_OK, 2, 0);
  ASSERT_EQ(Send(Pcm(0, 2304), 0), S_OK);
  const auto samples = graph_->sink->Samples();
  ASSERT_EQ(samples.size(), 2u);
  for (const auto& s : samples) {
    ASSERT_GE(s.bytes.size(), 4u);
    EXPECT_EQ(s.bytes[3] >> 6, 0) << "header mode";
  }
  EXPECT_EQ(Concat(samples[0].bytes, samples[1].bytes), Reference(Pcm(0, 2304)));
}

TEST_F(StreamingTest, LayerIFramesLastTheirOwn384Samples) {
  Start();
  IQuorAudioEncoder* settings = static_cast<IQuorAudioEncoder*>(filter_);
  int layer, code, mode, quality, rate;
  settings->GetEncoderSettings(&layer, &code, &mode, &quality, &rate);
  // Changed while running: the next frame is Layer I (the pins cannot reconnect now).
  settings->SetEncoderSettings(1, 12, 1, 1, 48000);
  Answer(S_OK, 2, 0);
  ASSERT_EQ(Send(Pcm(0, 2304), 1000), S_OK);
  const auto samples = graph_->sink->Samples();
  ASSERT_EQ(samples.size(), 6u);  // three Layer I frames per 1152 samples
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].start, 1000 + static_cast<REFERENCE_TIME>(i) * 80000);
    EXPECT_EQ(samples[i].stop - samples[i].start, 80000);
    EXPECT_EQ(samples[i].bytes[1] & 0x06, 0x06);  // layer bits: Layer I
  }
}

TEST_F(StreamingTest, MonoIsBufferedInTheUnitItIsAnnouncedIn) {
  Start(true, 1, 16);
  EXPECT_EQ(filter_->InputChannels(), 1u);
  std::vector<uint8_t> mono(2 * 3000);
  for (int k = 0; k < 3000; ++k) {
    const int16_t v = Signal(k, 0);
    std::memcpy(&mono[static_cast<size_t>(k) * 2], &v, 2);
  }
  Answer(S_OK, 0, 0);
  ASSERT_EQ(Send(mono, 0), S_OK);
  ASSERT_EQ(sync_.reports.size(), 1u);
  EXPECT_EQ(sync_.reports[0].count, 3000);
  EXPECT_EQ(filter_->Fifo().Frames(), 3000);  // one sample frame each, both channels the same
  const auto fifo = Fifo();
  EXPECT_EQ(std::memcmp(&fifo[4 * 17], &mono[2 * 17], 2), 0);
  EXPECT_EQ(std::memcmp(&fifo[4 * 17 + 2], &mono[2 * 17], 2), 0);
}

TEST_F(StreamingTest, ATypeOnlyAskedAboutLeavesTheConnectedFormatAlone) {
  // A stereo connection asked whether mono would do: the stream's samples
  // are still read as stereo.
  Start();
  const CMediaType mono = audio_filter_test::PcmType(48000, 1, 16);
  EXPECT_EQ(graph_->encoderIn->QueryAccept(&mono), S_OK);
  EXPECT_EQ(filter_->InputChannels(), 2u);
  Answer(S_OK, 0, 0);
  ASSERT_EQ(Send(Pcm(0, 1000), 0), S_OK);
  ASSERT_EQ(sync_.reports.size(), 1u);
  EXPECT_EQ(sync_.reports[0].count, 1000);
  EXPECT_TRUE(Fifo() == Pcm(0, 1000));
}

TEST_F(StreamingTest, ATypeCarriedOnASampleAppliesFromThatBufferOn) {
  // The source switches from stereo to mono and back: each buffer is read
  // with the channel count of the last type carried.
  Start();
  std::vector<uint8_t> mono(2 * 600);
  for (int k = 0; k < 600; ++k) {
    const int16_t v = Signal(k, 0);
    std::memcpy(&mono[static_cast<size_t>(k) * 2], &v, 2);
  }
  const CMediaType monoType = audio_filter_test::PcmType(48000, 1, 16);
  const CMediaType stereoType = audio_filter_test::PcmType(48000, 2, 16);
  Answer(S_OK, 0, 0);
  ASSERT_EQ(Send(Pcm(0, 100), 0), S_OK);
  ASSERT_EQ(Send(mono, 0, &monoType), S_OK);
  EXPECT_EQ(filter_->InputChannels(), 1u);
  ASSERT_EQ(Send(mono, 0), S_OK);  // no type: still mono
  ASSERT_EQ(Send(Pcm(100, 50), 0, &stereoType), S_OK);
  EXPECT_EQ(filter_->InputChannels(), 2u);
  ASSERT_EQ(sync_.reports.size(), 4u);
  EXPECT_EQ(sync_.reports[1].count, 600);
  EXPECT_EQ(sync_.reports[2].count, 600);
  EXPECT_EQ(sync_.reports[3].count, 50);
  std::vector<uint8_t> wide(4 * 600);
  for (int k = 0; k < 600; ++k) {
    std::memcpy(&wide[static_cast<size_t>(k) * 4], &mono[static_cast<size_t>(k) * 2], 2);
    std::memcpy(&wide[static_cast<size_t>(k) * 4 + 2], &mono[static_cast<size_t>(k) * 2], 2);
  }
  EXPECT_TRUE(Fifo() == Concat(Concat(Concat(Pcm(0, 100), wide), wide), Pcm(100, 50)));
  // The connection's own type is unchanged.
  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(graph_->encoderIn->ConnectionMediaType(&connected), S_OK);
  EXPECT_EQ(reinterpret_cast<const WAVEFORMATEX*>(connected.pbFormat)->nChannels, 2);
  FreeMediaType(connected);
}

TEST_F(StreamingTest, EightBitInputIsWidened) {
  Start(true, 2, 8);
  std::vector<uint8_t> pcm8 = {0, 255, 128, 129};
  Answer(S_OK, 0, 0);
  ASSERT_EQ(Send(pcm8, 0), S_OK);
  // Announced in its own sample frames: two of two bytes each.
  ASSERT_EQ(sync_.reports.size(), 1u);
  EXPECT_EQ(sync_.reports[0].count, 2);
  const auto fifo = Fifo();
  ASSERT_EQ(fifo.size(), 8u);
  int16_t v[4];
  std::memcpy(v, fifo.data(), 8);
  EXPECT_EQ(v[0], -32768);
  EXPECT_EQ(v[1], 127 * 256);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 256);
}

TEST_F(StreamingTest, BufferAtOrAboveTheFifoSizeIsAnnouncedInPieces) {
  Start();
  const int64_t frames = 2000000 / 4;  // 2,000,000 bytes: more than the FIFO
  ASSERT_EQ(Send(Pcm(0, frames), 0), S_OK);
  int64_t announced = 0;
  for (const auto& r : sync_.reports) {
    EXPECT_LE(r.count, 432000);
    announced += r.count;
  }
  // What did not fit is neither announced nor buffered: both count the same.
  EXPECT_EQ(announced, filter_->Fifo().Frames());
  EXPECT_EQ(filter_->Fifo().Bytes(), 1728000);
  // Granted frames make room: the next piece is announced at its own time.
  filter_->Stop();
  filter_->Run(0);
  sync_.reports.clear();
  Answer(S_OK, 100, 0);
  ASSERT_EQ(Send(Pcm(0, frames), 0), S_OK);
  ASSERT_EQ(sync_.reports.size(), 2u);
  EXPECT_EQ(sync_.reports[0].count, 432000);
  EXPECT_EQ(sync_.reports[1].count, frames - 432000);
  EXPECT_EQ(sync_.reports[1].start, 432000LL * 10000000 / 48000);
  EXPECT_EQ(filter_->Fifo().Frames(), frames - 100 * 1152);
}

TEST_F(StreamingTest, ABufferTheFifoCanHoldIsAnnouncedOnce) {
  Start();
  ASSERT_EQ(Send(Pcm(0, 60000), 0), S_OK);
  ASSERT_EQ(sync_.reports.size(), 1u);
  EXPECT_EQ(sync_.reports[0].count, 60000);
  EXPECT_EQ(filter_->Fifo().Frames(), 60000);
}

TEST_F(StreamingTest, ABufferAFullFifoCannotTakeIsNeitherAnnouncedNorBuffered) {
  // Making room by dropping samples already announced would leave the
  // multiplexer counting samples that are gone, and a gap in the sound:
  // the buffer that does not fit is dropped whole instead.
  Start();
  ASSERT_EQ(Send(Pcm(0, 425000), 0), S_OK);  // 1,700,000 bytes
  ASSERT_EQ(Send(Pcm(425000, 10000), 0), S_OK);
  int64_t announced = 0;
  for (const auto& r : sync_.reports) announced += r.count;
  EXPECT_EQ(announced, 425000);
  EXPECT_EQ(filter_->Fifo().Frames(), 425000);
  EXPECT_TRUE(Fifo() == Pcm(0, 425000));
}

TEST_F(StreamingTest, EndOfStreamSendsTheRestAsAPaddedFrame) {
  Start();
  Answer(S_OK, 1, 0);
  ASSERT_EQ(Send(Pcm(0, 1500), 5000), S_OK);
  ASSERT_EQ(Delivered(), 1u);
  EXPECT_EQ(filter_->Fifo().Frames(), 348);
  ASSERT_EQ(graph_->encoderIn->EndOfStream(), S_OK);
  ASSERT_EQ(Delivered(), 2u);
  EXPECT_EQ(graph_->sink->EndOfStreams(), 1);
  std::vector<uint8_t> work = Concat(Pcm(0, 1500), std::vector<uint8_t>((1152 - 348) * 4, 0));
  EXPECT_EQ(audio_filter_test::Stream(graph_->sink->Samples()), Reference(work));
  EXPECT_EQ(graph_->sink->Samples()[1].start, 5000 + 240000);
}

TEST_F(StreamingTest, DownstreamAnsweringFalseDoesNotStopTheGrant) {
  // A sink that answers S_FALSE (here: flushing) is still given every frame
  // of the grant; the engine codes them all.
  Start();
  ASSERT_EQ(graph_->sink->InputPin()->BeginFlush(), S_OK);
  Answer(S_OK, 3, 0);
  ASSERT_EQ(Send(Pcm(0, 3456), 1000), S_OK);
  EXPECT_EQ(Delivered(), 0u);
  EXPECT_EQ(filter_->Fifo().Frames(), 0);
  ASSERT_EQ(graph_->sink->InputPin()->EndFlush(), S_OK);
  Answer(S_OK, 1, 0);
  ASSERT_EQ(Send(Pcm(3456, 1152), 1000 + 720000), S_OK);
  const auto samples = graph_->sink->Samples();
  ASSERT_EQ(samples.size(), 1u);
  const std::vector<uint8_t> all = Reference(Pcm(0, 4608));
  ASSERT_EQ(all.size(), 4u * 1152);
  EXPECT_TRUE(samples[0].bytes == std::vector<uint8_t>(all.begin() + 3 * 1152, all.end()));
  EXPECT_EQ(samples[0].start, 1000 + 3 * 240000);
}

TEST_F(StreamingTest, FramesThatCannotGoOutLeaveTheLaterOnesOnTheirOwnTimes) {
  // No output buffer: the grant's frames are dropped; the next frame is still
  // stamped from its own first sample.
  Start();
  IMemAllocator* out = OutputAllocator();
  ASSERT_EQ(out->Decommit(), S_OK);
  Answer(S_OK, 3, 0);
  ASSERT_EQ(Send(Pcm(0, 3456), 1000), S_OK);
  EXPECT_EQ(Delivered(), 0u);
  EXPECT_EQ(filter_->Fifo().Frames(), 0);
  ASSERT_EQ(out->Commit(), S_OK);
  out->Release();
  Answer(S_OK, 1, 0);
  ASSERT_EQ(Send(Pcm(3456, 1152), 1000 + 720000), S_OK);
  const auto samples = graph_->sink->Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].start, 1000 + 720000);
  EXPECT_EQ(samples[0].stop, 1000 + 960000);
}

// Settings the engine cannot code (Layer I at 32 kbit/s in plain stereo:
// the frame cannot hold its own allocation) make it answer that it codes
// nothing: the granted PCM is dropped and the buffer's call returns. (The
// engine would be called again on the same samples for ever.)
TEST_F(StreamingTest, SettingsTheEngineCannotCodeDropTheGrantedPcm) {
  ASSERT_EQ(static_cast<IQuorAudioEncoder*>(filter_)->SetEncoderSettings(1, 1, 1, 1, 48000), S_OK);
  Start();
  for (int grant = 0; grant < 2; ++grant) {
    Answer(S_OK, 3, 0);
    std::mutex lock;
    std::condition_variable done;
    bool returned = false;
    HRESULT received = E_FAIL;
    std::thread streaming([&] {
      received = Send(Pcm(3456 * grant, 3456), 1000 + 720000 * grant);
      std::lock_guard<std::mutex> guard(lock);
      returned = true;
      done.notify_all();
    });
    {
      std::unique_lock<std::mutex> guard(lock);
      if (!done.wait_for(guard, std::chrono::seconds(30), [&] { return returned; })) {
        // The call cannot be ended: end the program here rather than at the
        // test runner's time limit.
        ADD_FAILURE() << "the buffer's call codes the same samples for ever";
        std::fflush(stdout);
        std::_Exit(1);
      }
    }
    streaming.join();
    EXPECT_EQ(received, S_OK);
    EXPECT_EQ(Delivered(), 0u);
    EXPECT_EQ(filter_->Fifo().Frames(), 0);
  }
}

TEST_F(StreamingTest, RestartBeginsEmptyAndUnpadded) {
  Start();
  Answer(S_OK, 0, 0);
  ASSERT_EQ(Send(Pcm(0, 2000), 0), S_OK);
  ASSERT_EQ(graph_->graph.control->Stop(), S_OK);
  EXPECT_EQ(filter_->Fifo().Frames(), 2000);  // kept over the stop
  EXPECT_FALSE(filter_->HasSyncInterface());
  ASSERT_EQ(graph_->graph.control->Run(), S_OK);
  EXPECT_EQ(filter_->Fifo().Frames(), 0);
  Answer(S_OK, 1, 0);
  ASSERT_EQ(Send(Pcm(0, 1152), 777), S_OK);
  const auto samples = graph_->sink->Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].start, 777);
  EXPECT_EQ(samples[0].bytes[2] & 0x02, 0);  // padding bit clear
  EXPECT_EQ(audio_filter_test::Stream(samples), Reference(Pcm(0, 1152)));
}

TEST_F(StreamingTest, RateChangeAsksTheSourceThroughItsStreamConfig) {
  Start();
  graph_->graph.control->Stop();
  IQuorAudioEncoder* settings = static_cast<IQuorAudioEncoder*>(filter_);
  // The graph is stopped: the pins reconnect, and the source offers only
  // 48000 Hz, so the connection is lost.
  settings->SetEncoderSettings(2, 16, 1, 1, 44100);
  EXPECT_FALSE(static_cast<CBasePin*>(filter_->GetPin(0))->IsConnected());
  settings->SetEncoderSettings(2, 16, 1, 1, 48000);
  ASSERT_EQ(graph_->Connect(), S_OK);
  // Changed while running: at the next start the source is asked to switch.
  ASSERT_EQ(graph_->graph.control->Run(), S_OK);
  settings->SetEncoderSettings(2, 16, 1, 1, 32000);
  graph_->graph.control->Stop();
  graph_->streamConfig.failSetFormat = true;
  ASSERT_EQ(graph_->graph.control->Run(), S_OK);
  ASSERT_EQ(graph_->streamConfig.formatsSet.size(), 1u);
  EXPECT_EQ(graph_->streamConfig.formatsSet[0].nSamplesPerSec, 32000u);
  EXPECT_EQ(graph_->streamConfig.formatsSet[0].nAvgBytesPerSec, 128000u);
  // The source could not switch: the encoder goes on at the input's rate.
  EXPECT_EQ(filter_->Settings().SampleRate, 48000u);
  EXPECT_EQ(sync_.streamInfo, (std::vector<LONG>{MCESYNC_AUDIO, 48000, 384000}));
  // A source whose format cannot be read is not asked to switch either, and
  // the run is announced at the input's rate.
  settings->SetEncoderSettings(2, 16, 1, 1, 32000);  // running: no reconnection
  graph_->graph.control->Stop();
  graph_->streamConfig.failGetFormat = true;
  ASSERT_EQ(graph_->graph.control->Run(), S_OK);
  EXPECT_EQ(graph_->streamConfig.formatsSet.size(), 1u);
  EXPECT_EQ(filter_->Settings().SampleRate, 48000u);
  EXPECT_EQ(sync_.streamInfo, (std::vector<LONG>{MCESYNC_AUDIO, 48000, 384000}));
}

}  // namespace
