/*
 * Stands up a kernel-streaming test device for one CCaptureDevice card. The constructor builds the
 * card, its front ends and its services. Start loads the driver entry through the testbed and
 * starts the device, running a caller's step inside the device's start callback. The static
 * callbacks reach the harness through file-level globals, so one harness exists at a time. Two
 * test filters, A and B, share one descriptor of a capture output pin. Each pin's CTestPin writes
 * its state calls to a shared log that tests can inspect and steer.
 */
#include "driver/filters/testing/ks_card_harness.h"

#include "driver/device/front_end_power.h"
#include "driver/os/os_services.h"

const GUID kTestCategoryA = {0x51E3A0C1, 0x2B7D, 0x4E11, {0x8F, 0x2A, 0x10, 0x20, 0x30, 0x40, 0x50, 0x01}};
const GUID kTestCategoryB = {0x51E3A0C1, 0x2B7D, 0x4E11, {0x8F, 0x2A, 0x10, 0x20, 0x30, 0x40, 0x50, 0x02}};

namespace {

// These globals link the static callbacks to the live harness. The constructor and destructor set
// and clear them.
KsCardHarness* g_harness = nullptr;
KsCardHarness::StartStep g_step;
NTSTATUS g_stepResult = STATUS_SUCCESS;
TestPinLog g_log;

NTSTATUS HarnessAdd(PKSDEVICE device) {
  // Each device's context becomes the harness's card, which is how the start step gets its
  // CCaptureDevice.
  device->Context = g_harness->Card();
  return STATUS_SUCCESS;
}

NTSTATUS HarnessStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  // The step's status is kept for Start to report; the device's own start still succeeds.
  g_stepResult = g_step ? g_step(static_cast<CCaptureDevice*>(device->Context), device) : STATUS_SUCCESS;
  // As the device object does: a failed start leaves a device without (some)
  // filters but started.
  return STATUS_SUCCESS;
}

const KSDEVICE_DISPATCH kDispatch = {.Add = &HarnessAdd, .Start = &HarnessStart};
const KSDEVICE_DESCRIPTOR kDescriptor = {.Dispatch = &kDispatch, .Version = MIN_DEV_VER_FOR_QI};

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return KsInitializeDriver(driver, path, &kDescriptor);
}

char LetterOf(PKSPIN pin) {
  PKSFILTER filter = KsPinGetParentFilter(pin);
  // The pin's filter is told apart by its first category: category A gives 'A' and every other
  // category gives 'B'.
  return filter->Descriptor->Categories[0] == kTestCategoryA ? 'A' : 'B';
}

// --- test filters ------------------------------------------------------------
NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
  filter->Context = new CFilterContextBase();
  return filter->Context != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS FilterClose(PKSFILTER filter, PIRP) {
  delete static_cast<CFilterContextBase*>(filter->Context);
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS PinCreate(PKSPIN pin, PIRP irp) {
  auto* context = new CTestPin();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  pin->Context = context;
  NTSTATUS status = context->Initialize(pin, irp);
  if (!NT_SUCCESS(status)) {
    // On a failed Initialize the context is deleted and cleared, so Close never sees a half-built
    // pin.
    delete context;
    pin->Context = nullptr;
  }
  return status;
}

const KSDATARANGE kAnyStream = {.FormatSize = sizeof(KSDATARANGE), .MajorFormat = KSDATAFORMAT_TYPE_STREAM};
const PKSDATARANGE kRanges[] = {const_cast<PKSDATARANGE>(&kAnyStream)};
const KSPIN_DISPATCH kPinDispatch = {.Create = &PinCreate,
                                     .Close = &PinDispatchClose,
                                     .Process = &PinDispatchProcess,
                                     .SetDeviceState = &PinDispatchSetDeviceState};
const KSPIN_MEDIUM kMedium[] = {{kTestCategoryA, 0, 0}};
// One output sink pin, with up to two instances and a medium in category A. Both test filters use
// this same pin table.
const KSPIN_DESCRIPTOR_EX kPins[] = {{.Dispatch = &kPinDispatch,
                                      .PinDescriptor = {.MediumsCount = 1,
                                                        .Mediums = kMedium,
                                                        .DataRangesCount = 1,
                                                        .DataRanges = kRanges,
                                                        .DataFlow = KSPIN_DATAFLOW_OUT,
                                                        .Communication = KSPIN_COMMUNICATION_SINK,
                                                        .Category = &PINNAME_CAPTURE},
                                      .InstancesPossible = 2}};
const KSFILTER_DISPATCH kFilterDispatch = {.Create = &FilterCreate, .Close = &FilterClose};
const GUID kReferenceA = {0x51E3A0C1, 0x2B7D, 0x4E11, {0x8F, 0x2A, 0x10, 0x20, 0x30, 0x40, 0x00, 0x00}};
const GUID kReferenceB = {0x51E3A0C2, 0x2B7D, 0x4E11, {0x8F, 0x2A, 0x10, 0x20, 0x30, 0x40, 0x00, 0x00}};
// The filters differ only in reference GUID and category, and LetterOf relies on that category.
const KSFILTER_DESCRIPTOR kFilterA = {.Dispatch = &kFilterDispatch,
                                      .Version = KSFILTER_DESCRIPTOR_VERSION,
                                      .ReferenceGuid = &kReferenceA,
                                      .PinDescriptorsCount = 1,
                                      .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                      .PinDescriptors = kPins,
                                      .CategoriesCount = 1,
                                      .Categories = &kTestCategoryA};
const KSFILTER_DESCRIPTOR kFilterB = {.Dispatch = &kFilterDispatch,
                                      .Version = KSFILTER_DESCRIPTOR_VERSION,
                                      .ReferenceGuid = &kReferenceB,
                                      .PinDescriptorsCount = 1,
                                      .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                      .PinDescriptors = kPins,
                                      .CategoriesCount = 1,
                                      .Categories = &kTestCategoryB};

}  // namespace

KsCardHarness::KsCardHarness(uint32_t frontEnds, uint32_t pciDeviceNumber, uint32_t slot)
    : bed_(std::make_unique<KsTestbed>()) {
  // Pin logs are reset for each harness, so the log holds only this test's calls and settings.
  g_harness = this;
  g_log = TestPinLog{};
  card_ = new CCaptureDevice();
  card_->status = Status::Ok;
  card_->pciDeviceNumber = pciDeviceNumber;
  card_->instanceIndex = slot;
  card_->services = new COsServices(bed_->Pdo(), nullptr, nullptr);
  for (uint32_t i = 0; i < frontEnds; ++i) card_->frontEnds.AppendZeroed()->index = i;
}

KsCardHarness::~KsCardHarness() {
  // The testbed is reset before the card is freed, so the device's stop and remove still find the
  // card. Power records, services and the card follow.
  bed_.reset();  // stops and removes the device while the card is still there
  for (FrontEndRecord& record : card_->frontEnds) delete record.power;
  delete card_->services;
  delete card_;
  g_harness = nullptr;
  g_step = nullptr;
}

NTSTATUS KsCardHarness::Start(StartStep step) {
  g_step = std::move(step);
  NTSTATUS status = bed_->Load(&Entry);
  // A failure to load or to start the device comes back as is; otherwise the result of the start
  // step is returned.
  if (!NT_SUCCESS(status)) return status;
  status = bed_->Start();
  return NT_SUCCESS(status) ? g_stepResult : status;
}

void KsCardHarness::AddPowerRecords() {
  for (FrontEndRecord& record : card_->frontEnds) {
    // The records are deleted by the destructor.
    record.power = new CFrontEndPower(card_, &record, card_->services);
  }
}

NTSTATUS KsCardHarness::StartStepResult() {
  return g_stepResult;
}

TestPinLog& PinLog() {
  return g_log;
}

const KSFILTER_DESCRIPTOR* TestFilterDescriptor(char letter) {
  // Any letter other than 'A' gives filter B.
  return letter == 'A' ? &kFilterA : &kFilterB;
}

// --- the test pin ------------------------------------------------------------
NTSTATUS CTestPin::Initialize(PKSPIN ksPin, PIRP) {
  pin = ksPin;
  return STATUS_SUCCESS;
}

NTSTATUS CTestPin::Close(PIRP) {
  g_log.calls.push_back(std::string(1, LetterOf(pin)) + " close");
  return STATUS_SUCCESS;
}

NTSTATUS CTestPin::Acquire() {
  const char letter = LetterOf(pin);
  g_log.calls.push_back(std::string(1, letter) + " acquire");
  // Only pin A blocks on holdAcquire. The "A acquire done" entry marks when that wait ends.
  if (letter == 'A' && g_log.holdAcquire != nullptr) {
    KeWaitForSingleObject(g_log.holdAcquire, Executive, KernelMode, FALSE, nullptr);
    g_log.calls.push_back("A acquire done");
  }
  return g_log.acquireResult;
}

NTSTATUS CTestPin::Run(uint32_t flag) {
  g_log.calls.push_back(std::string(1, LetterOf(pin)) + " run " + std::to_string(flag));
  return STATUS_SUCCESS;
}

NTSTATUS CTestPin::Pause(uint32_t flag) {
  g_log.calls.push_back(std::string(1, LetterOf(pin)) + " pause " + std::to_string(flag));
  return STATUS_SUCCESS;
}

NTSTATUS CTestPin::Stop() {
  g_log.calls.push_back(std::string(1, LetterOf(pin)) + " stop");
  return g_log.stopResult;
}

NTSTATUS CTestPin::Process() {
  ++g_log.processCalls;
  // Processing is counted and left pending; the pin never completes data.
  return STATUS_PENDING;
}
