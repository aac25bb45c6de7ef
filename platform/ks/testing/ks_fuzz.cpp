/*
 * Builds one running instance of the test minidriver and opens, once, its video-category control
 * filter, its loop-back filter with a source pin, and its BDA network-tuner filter. It then turns
 * each fuzz input into exactly one request against them. Run reads a four-byte header (request
 * kind, output length and a pick byte), and the remaining bytes become the request buffer, whose
 * leading GUID is usually replaced by a known set. Handles are dropped in the reverse of their
 * creation.
 */
#include "platform/ks/testing/ks_fuzz.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "platform/ks/bdasup.h"
#include "platform/ks/testing/test_minidriver.h"

using namespace ks_test_driver;

namespace {

// Sets a request may name, so that inputs reach handlers rather than stop at
// an unknown set.
const GUID* const kSets[] = {&KSPROPSETID_Test,
                             &KSPROPSETID_TestEmpty,
                             &KSPROPSETID_TestControl,
                             &KSPROPSETID_TestNode,
                             &KSMETHODSETID_Test,
                             &KSEVENTSETID_Test,
                             &KSPROPSETID_Pin,
                             &KSPROPSETID_Topology,
                             &KSPROPSETID_Connection,
                             &KSPROPSETID_Stream,
                             &KSMETHODSETID_BdaChangeSync,
                             &KSPROPSETID_BdaFrequencyFilter,
                             &KSPROPSETID_BdaSignalStats,
                             &GUID_NULL};

// Gives the format bytes for the source pin: a bare KSDATAFORMAT whose major type matches the
// stream range the loop-back pins accept.
std::vector<uint8_t> StreamFormat() {
  KSDATAFORMAT format{.FormatSize = sizeof(KSDATAFORMAT), .MajorFormat = KSDATAFORMAT_TYPE_STREAM};
  auto* b = reinterpret_cast<const uint8_t*>(&format);
  return std::vector<uint8_t>(b, b + sizeof format);
}

}  // namespace

// The driver must be loaded and started before the client enumerates interfaces. Each category's
// first interface is taken, so construction relies on Start having registered every one of them.
KsFuzzTarget::KsFuzzTarget() {
  bed_ = std::make_unique<KsTestbed>();
  bed_->Load(&DriverEntry);
  bed_->Start();
  client_ = std::make_unique<KsClient>("fuzz");
  control_ = client_->OpenFilter(client_->Interfaces(KSCATEGORY_VIDEO)[0]);
  loop_ = client_->OpenFilter(client_->Interfaces(KSCATEGORY_TestLoopback)[0]);
  bda_ = client_->OpenFilter(client_->Interfaces(KSCATEGORY_BDA_NETWORK_TUNER)[0]);
  // The pin is created once and reused by every kind-4 input, so pin property requests are sent to
  // an already open pin.
  pin_ = loop_->CreatePin(kSourcePin, StreamFormat(), nullptr);
}

KsFuzzTarget::~KsFuzzTarget() {
  // Handles are released newest first: the pin before its filter, the filters before the client,
  // and the client before the device is stopped and removed.
  pin_.reset();
  bda_.reset();
  loop_.reset();
  control_.reset();
  client_.reset();
  bed_.reset();
}

void KsFuzzTarget::Run(const uint8_t* data, size_t size) {
  // Inputs of fewer than four bytes cannot hold the header.
  if (size < 4) return;
  const uint8_t kind = data[0] % 6;
  // Output length is capped below 2048. For example, bytes 0x10, 0x09 give 0x0910 = 2320, which
  // becomes 272.
  const ULONG outputLength = (data[1] | data[2] << 8) % 2048;
  const uint8_t pick = data[3];
  std::vector<uint8_t> request(data + 4, data + size);
  // Picks below 0xC0 (192 of the 256 values) overwrite the set GUID with one of the fourteen
  // entries chosen by pick % 14. Higher picks keep the raw bytes, so unknown sets are still
  // exercised.
  if (request.size() >= sizeof(GUID) && pick < 0xC0) {
    std::memcpy(request.data(), kSets[pick % std::size(kSets)], sizeof(GUID));
  }
  switch (kind) {
    case 0:
      // The same vector serves as input and output, so handlers may write over the request they
      // just parsed.
      control_->PropertyRaw(request, outputLength, request);
      break;
    case 1:
      control_->MethodRaw(request, outputLength, request);
      break;
    case 2: {
      // Extra event-entry data of 0 to 63 bytes, each byte filled with the pick value.
      std::vector<uint8_t> extra(outputLength % 64, pick);
      auto event = control_->EnableEventRaw(request, nullptr, extra);
      break;  // disabled as it goes
    }
    case 3: {
      auto pin = loop_->CreatePinNamed(request, nullptr);
      // pick % 4 selects one of the KSSTATE values 0 through 3.
      if (pin != nullptr) pin->SetState(static_cast<KSSTATE>(pick % 4));
      break;
    }
    case 4:
      if (pin_ != nullptr) pin_->PropertyRaw(request, outputLength, request);
      break;
    // Kind 5 sends the same buffer first as a method and then as a property.
    default:
      bda_->MethodRaw(request, outputLength, request);
      bda_->PropertyRaw(request, outputLength, request);
      break;
  }
}
