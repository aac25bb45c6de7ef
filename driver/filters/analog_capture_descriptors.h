// The analog capture filter's descriptors: seven pins when the front end
// feeds an encoder (two bridge pins toward the encoder filters), five without
// one, each with the Media Center or the standard raw-VBI ranges, and the
// three-pin " HD Analog Capture" filter.
#pragma once

#include "platform/ks/ks.h"

extern const KSFILTER_DESCRIPTOR kAnalogCaptureEncoderMceDescriptor;
extern const KSFILTER_DESCRIPTOR kAnalogCaptureEncoderDescriptor;
extern const KSFILTER_DESCRIPTOR kAnalogCaptureMceDescriptor;
extern const KSFILTER_DESCRIPTOR kAnalogCaptureDescriptor;
extern const KSFILTER_DESCRIPTOR kAnalogCaptureHdDescriptor;

// The variant a front end gets.
const KSFILTER_DESCRIPTOR* AnalogCaptureDescriptorFor(bool encoder, bool mce);

// The VBI pin's range list of the Media Center or the standard variants,
// shared by every filter of every card (a template switch replaces its first
// entry).
PKSDATARANGE* DriverWideVbiRanges(bool mce);
