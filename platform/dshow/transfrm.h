// The transform filter and its two pins: one input, one output, a filter
// lock for state changes and a receive lock for the sample path.
#pragma once

#include "platform/dshow/amfilter.h"

// Declared ahead so both pins can hold a pointer to the filter defined below.
class CTransformFilter;

// For CheckConnect, BreakConnect, CompleteConnect and SetMediaType the filter has a matching
// virtual with a PIN_DIRECTION argument, and for each sample-path method one of the same name.
class CTransformInputPin : public CBaseInputPin {
 public:
  CTransformInputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR name);
  HRESULT QueryId(LPWSTR* id) override;
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 protected:
  // The filter passed to the constructor; the filter is also a friend of this pin.
  CTransformFilter* m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
 public:
  CTransformOutputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR name);
  HRESULT QueryId(LPWSTR* id) override;
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  // Same signature as the filter's pure virtual DecideBufferSize; request is the
  // ALLOCATOR_PROPERTIES asked for.
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  // Same signature as the filter's pure virtual GetMediaType, which takes a zero-based position.
  HRESULT GetMediaType(int position, CMediaType* mt) override;

 protected:
  CTransformFilter* m_pTransformFilter;
};

class CTransformFilter : public CBaseFilter {
 public:
  CTransformFilter(const char* name, IUnknown* outer, REFCLSID clsid);
  ~CTransformFilter() override;

  // Pins are made on the first request: 0 input, 1 output.
  int GetPinCount() override;
  CBasePin* GetPin(int index) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // What a transform decides.
  virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
  // Receives both the input type and a candidate output type, so an output type can be judged
  // against the input already chosen.
  virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
  virtual HRESULT GetMediaType(int position, CMediaType* mt) = 0;
  // One output sample per input sample (when Receive is not overridden).
  virtual HRESULT Transform(IMediaSample* in, IMediaSample* out);
  virtual HRESULT StartStreaming();
  virtual HRESULT StopStreaming();
  virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pin);
  virtual HRESULT BreakConnect(PIN_DIRECTION dir);
  virtual HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* receivePin);
  virtual HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt);
  virtual HRESULT Receive(IMediaSample* sample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // Hands out m_csFilter so code outside the class can take the filter's state lock.
  CCritSec* pStateLock() { return &m_csFilter; }

 protected:
  // Prepares an output sample for the given input sample and returns it through out.
  HRESULT InitializeOutputSample(IMediaSample* sample, IMediaSample** out);

  friend class CTransformInputPin;
  friend class CTransformOutputPin;
  // These three flags start FALSE at construction.
  BOOL m_bEOSDelivered = FALSE;
  BOOL m_bSampleSkipped = FALSE;
  BOOL m_bQualityChanged = FALSE;
  CCritSec m_csFilter;
  CCritSec m_csReceive;
  // Both pins stay null until they are first requested.
  CTransformInputPin* m_pInput = nullptr;
  CTransformOutputPin* m_pOutput = nullptr;
};
