/*
 * Helpers for filter IRP handlers: finding the filter's context object from an IRP, copying a
 * pin's first medium out of the filter descriptor, and returning the BDA change state as a ULONG
 * output.
 */
#include "driver/filters/tuner_common.h"

#include "platform/ks/bdasup.h"

// Gives null when the IRP is null or carries no filter.
CFilterContextBase* FilterContextOf(PIRP irp) {
  PKSFILTER filter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  return filter != nullptr ? static_cast<CFilterContextBase*>(filter->Context) : nullptr;
}

bool FirstMediumOf(PKSFILTER filter, uint32_t pin, KSPIN_MEDIUM* out) {
  const KSFILTER_DESCRIPTOR* d = filter != nullptr ? filter->Descriptor : nullptr;
  if (d == nullptr || out == nullptr || pin >= d->PinDescriptorsCount || d->PinDescriptors == nullptr) {
    return false;
  }
  // Pin descriptors sit PinDescriptorSize bytes apart, and zero means plain KSPIN_DESCRIPTOR_EX;
  // for example, pin 2 with a stride of 0x60 starts 0xC0 bytes in.
  const ULONG stride = d->PinDescriptorSize != 0 ? d->PinDescriptorSize : ULONG(sizeof(KSPIN_DESCRIPTOR_EX));
  const auto* descriptor = reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
      reinterpret_cast<const UCHAR*>(d->PinDescriptors) + size_t(pin) * stride);
  if (descriptor->PinDescriptor.MediumsCount == 0 || descriptor->PinDescriptor.Mediums == nullptr)
    return false;
  *out = descriptor->PinDescriptor.Mediums[0];
  return true;
}

NTSTATUS ReadBdaChangeState(PIRP irp, PVOID data) {
  if (data == nullptr) return STATUS_UNSUCCESSFUL;
  BDA_CHANGE_STATE state = BDA_CHANGES_COMPLETE;
  // A failed query passes its status through and writes nothing to the output.
  NTSTATUS status = BdaGetChangeState(irp, &state);
  if (!NT_SUCCESS(status)) return status;
  // The state is a whole u32: never written into a shorter output.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
    irp->IoStatus.Information = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  *static_cast<ULONG*>(data) = ULONG(state);
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}
