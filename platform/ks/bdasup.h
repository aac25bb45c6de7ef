// BDA support library stand-in: filter templates, BDA filter factories and
// the change set of a filter (start, check, commit, state). The change state
// is kept for every filter, also one that never called BdaInitFilter.
#pragma once

#include "platform/ks/ks.h"

struct BDA_PIN_PAIRING {
  ULONG ulInputPin = {};
  ULONG ulOutputPin = {};
  ULONG ulcMaxInputsPerOutput = {};
  ULONG ulcMinInputsPerOutput = {};
  ULONG ulcMaxOutputsPerInput = {};
  ULONG ulcMinOutputsPerInput = {};
  ULONG ulcTopologyJoints = {};
  const ULONG* pTopologyJoints = {};
};
using PBDA_PIN_PAIRING = BDA_PIN_PAIRING*;
static_assert(sizeof(BDA_PIN_PAIRING) == 40);

struct BDA_FILTER_TEMPLATE {
  const KSFILTER_DESCRIPTOR* pFilterDescriptor = {};
  ULONG ulcPinPairs = {};
  const BDA_PIN_PAIRING* pPinPairs = {};
};
using PBDA_FILTER_TEMPLATE = BDA_FILTER_TEMPLATE*;
static_assert(sizeof(BDA_FILTER_TEMPLATE) == 24);

enum BDA_CHANGE_STATE { BDA_CHANGES_COMPLETE = 0, BDA_CHANGES_PENDING = 1 };
using PBDA_CHANGE_STATE = BDA_CHANGE_STATE*;

enum KSMETHOD_BDA_CHANGE_SYNC {
  KSMETHOD_BDA_START_CHANGES = 0,
  KSMETHOD_BDA_CHECK_CHANGES = 1,
  KSMETHOD_BDA_COMMIT_CHANGES = 2,
  KSMETHOD_BDA_GET_CHANGE_STATE = 3,
};

// A filter factory whose filters BdaInitFilter binds to `bdaFilterTemplate`
// (kept by reference: it must live as long as the factory).
NTSTATUS BdaCreateFilterFactoryEx(PKSDEVICE device, const KSFILTER_DESCRIPTOR* initialFilterDescriptor,
                                  const BDA_FILTER_TEMPLATE* bdaFilterTemplate,
                                  PKSFILTERFACTORY* filterFactory);
NTSTATUS BdaCreateFilterFactory(PKSDEVICE device, const KSFILTER_DESCRIPTOR* initialFilterDescriptor,
                                const BDA_FILTER_TEMPLATE* bdaFilterTemplate);
NTSTATUS BdaFilterFactoryUpdateCacheData(PKSFILTERFACTORY filterFactory,
                                         const KSFILTER_DESCRIPTOR* filterDescriptor);
// Binds a filter to a template: `bdaFilterTemplate`, or with none the one
// its factory was made with (STATUS_INVALID_PARAMETER when there is neither).
NTSTATUS BdaInitFilter(PKSFILTER ksFilter, const BDA_FILTER_TEMPLATE* bdaFilterTemplate);
// A topology between an input and an output pin type of the template's
// pairings: a change of the current change set (STATUS_INVALID_PARAMETER for
// a pair the template does not list, or a filter without template).
NTSTATUS BdaCreateTopology(PKSFILTER filter, ULONG inputPinId, ULONG outputPinId);

// The change set of the IRP's filter (STATUS_INVALID_PARAMETER without one):
// start discards the changes made since the last commit, check validates
// them, commit applies them; the state is pending while changes wait.
NTSTATUS BdaStartChanges(PIRP irp);
NTSTATUS BdaCheckChanges(PIRP irp);
NTSTATUS BdaCommitChanges(PIRP irp);
NTSTATUS BdaGetChangeState(PIRP irp, PBDA_CHANGE_STATE changeState);
