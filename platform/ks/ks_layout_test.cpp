// Layouts and published values the stand-in promises.
#include <gtest/gtest.h>

#include "platform/ks/bdasup.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_size_rules.h"
#include "platform/ks/ksmedia.h"

namespace {

// Each size is pinned to a fixed number, so any change to a structure's layout fails here first;
// the sums check the combined size of a header followed by its extension, such as a stream header
// with its frame info.
TEST(KsLayoutTest, StructureSizesAreThoseOfX64) {
  // The sizes requests and descriptors carry across the user/kernel boundary
  // (also held by static_asserts in the headers).
  EXPECT_EQ(sizeof(KSPROPERTY), 24u);
  EXPECT_EQ(sizeof(KSP_NODE), 32u);
  EXPECT_EQ(sizeof(KSDATAFORMAT), 64u);
  EXPECT_EQ(sizeof(KSSTREAM_HEADER), 56u);
  EXPECT_EQ(sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO), 128u);
  EXPECT_EQ(sizeof(KSSTREAM_HEADER) + sizeof(KS_VBI_FRAME_INFO), 144u);
  EXPECT_EQ(sizeof(KSPIN_DESCRIPTOR_EX), 136u);
  EXPECT_EQ(sizeof(KSALLOCATOR_FRAMING_EX), 112u);
  EXPECT_EQ(sizeof(KSEVENTDATA), 32u);
  EXPECT_EQ(sizeof(KS_DATARANGE_VIDEO), 296u);
  EXPECT_EQ(sizeof(KS_DATARANGE_VIDEO2), 320u);
  EXPECT_EQ(sizeof(KS_DATARANGE_VIDEO_VBI), 256u);
  EXPECT_EQ(sizeof(KSDATARANGE_AUDIO), 88u);
  EXPECT_EQ(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER), 152u);
  EXPECT_EQ(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2), 176u);
  // The extra 4 bytes are the padding the format carries after the VBI info header.
  EXPECT_EQ(sizeof(KSDATAFORMAT) + sizeof(KS_VBIINFOHEADER) + 4, 112u);  // VBI format, padded
  EXPECT_EQ(sizeof(KSPROPERTY_DESCRIPTION), 40u);
  EXPECT_EQ(
      sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG),
      72u);
  EXPECT_EQ(sizeof(KSMAPPING), 16u);
  EXPECT_EQ(sizeof(KSSTREAM_POINTER), 64u);
  EXPECT_EQ(sizeof(BDA_PIN_PAIRING), 40u);
}

// Only Data1 values are compared for most identifiers, which is enough to catch a swapped or
// mistyped definition.
TEST(KsLayoutTest, PublishedGuidValues) {
  // Two sets one byte apart: the private capture-extension set and the TV
  // audio set whose value it borrows.
  const GUID captureExtension = {
      0x6A2E0650, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x59}};
  // The two sets must differ, yet share Data1 and the first seven Data4 bytes, so only their last
  // byte tells them apart.
  EXPECT_FALSE(PROPSETID_VIDCAP_TVAUDIO == captureExtension);
  EXPECT_EQ(PROPSETID_VIDCAP_TVAUDIO.Data4[7], 0x56);
  EXPECT_EQ(PROPSETID_VIDCAP_TVAUDIO.Data1, 0x6A2E0650u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(PROPSETID_VIDCAP_TVAUDIO.Data4[i], captureExtension.Data4[i]);

  EXPECT_EQ(KSCATEGORY_CAPTURE.Data1, 0x65E8773Du);
  EXPECT_EQ(KSCATEGORY_TVTUNER.Data1, 0xA799A800u);
  EXPECT_EQ(KSCATEGORY_CROSSBAR.Data1, 0xA799A801u);
  EXPECT_EQ(KSCATEGORY_TVAUDIO.Data1, 0xA799A802u);
  // The video capture pin name and the general capture pin name are the same value, so either one
  // matches a pin.
  EXPECT_TRUE(PINNAME_VIDEO_CAPTURE == PINNAME_CAPTURE);
  EXPECT_EQ(PINNAME_VIDEO_VBI.Data1, 0xFB6C4284u);
  EXPECT_EQ(KSPROPTYPESETID_General.Data1, 0x97E99BA0u);
  EXPECT_EQ(IID_IKsDeviceFunctions.Data1, 0xE234F2E2u);
  EXPECT_EQ(KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT.Data1, 0xE06D8023u);
  EXPECT_EQ(KSDATAFORMAT_SUBTYPE_MPEG1Payload.Data1, 0xE436EB81u);
}

// Control codes are compared as whole values; the flag checks OR several flags together and
// compare the combined value, covering each bit at once.
TEST(KsLayoutTest, ControlCodes) {
  EXPECT_EQ(IOCTL_KS_PROPERTY, 0x2F0003u);
  EXPECT_EQ(IOCTL_KS_METHOD, 0x2F000Fu);
  EXPECT_EQ(IOCTL_KS_ENABLE_EVENT, 0x2F0007u);
  EXPECT_EQ(IOCTL_KS_DISABLE_EVENT, 0x2F000Bu);
  EXPECT_EQ(IOCTL_KS_READ_STREAM, 0x2F4017u);
  EXPECT_EQ(IOCTL_KS_WRITE_STREAM, 0x2F8013u);
  EXPECT_EQ(KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING | KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT |
                KSPIN_FLAG_FIXED_FORMAT,
            0x180040u);
  EXPECT_EQ(KSPIN_FLAG_GENERATE_MAPPINGS | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, 0x10100u);
}

}  // namespace
