// Analog video standards (AnalogVideoStandard bits) and the crossbar's
// physical connector types, as the TV interfaces of strmif.h answer them.
// Kept apart from strmif.h: filters that name only the few values they tell
// apart declare those themselves.
#pragma once

#include "platform/win32/win_types.h"

enum AnalogVideoStandard : LONG {
  AnalogVideo_None = 0x00000000,
  AnalogVideo_NTSC_M = 0x00000001,
  AnalogVideo_NTSC_M_J = 0x00000002,
  AnalogVideo_NTSC_433 = 0x00000004,
  AnalogVideo_PAL_B = 0x00000010,
  AnalogVideo_PAL_D = 0x00000020,
  AnalogVideo_PAL_G = 0x00000040,
  AnalogVideo_PAL_H = 0x00000080,
  AnalogVideo_PAL_I = 0x00000100,
  AnalogVideo_PAL_M = 0x00000200,
  AnalogVideo_PAL_N = 0x00000400,
  AnalogVideo_PAL_60 = 0x00000800,
  AnalogVideo_SECAM_B = 0x00001000,
  AnalogVideo_SECAM_D = 0x00002000,
  AnalogVideo_SECAM_G = 0x00004000,
  AnalogVideo_SECAM_H = 0x00008000,
  AnalogVideo_SECAM_K = 0x00010000,
  AnalogVideo_SECAM_K1 = 0x00020000,
  AnalogVideo_SECAM_L = 0x00040000,
  AnalogVideo_SECAM_L1 = 0x00080000,
  AnalogVideo_PAL_N_COMBO = 0x00100000,
};

enum PhysicalConnectorType : LONG {
  PhysConn_Video_Tuner = 1,
  PhysConn_Video_Composite = 2,
  PhysConn_Video_SVideo = 3,
  PhysConn_Video_RGB = 4,
  PhysConn_Video_YRYBY = 5,
  PhysConn_Video_SerialDigital = 6,
  PhysConn_Video_ParallelDigital = 7,
  PhysConn_Video_SCSI = 8,
  PhysConn_Video_AUX = 9,
  PhysConn_Video_1394 = 10,
  PhysConn_Video_USB = 11,
  PhysConn_Video_VideoDecoder = 12,
  PhysConn_Video_VideoEncoder = 13,
  PhysConn_Video_SCART = 14,
  PhysConn_Audio_Tuner = 0x1000,
  PhysConn_Audio_Line = 0x1001,
  PhysConn_Audio_Mic = 0x1002,
  PhysConn_Audio_AESDigital = 0x1003,
  PhysConn_Audio_SPDIFDigital = 0x1004,
  PhysConn_Audio_SCSI = 0x1005,
  PhysConn_Audio_AUX = 0x1006,
  PhysConn_Audio_1394 = 0x1007,
  PhysConn_Audio_USB = 0x1008,
  PhysConn_Audio_AudioDecoder = 0x1009,
};
