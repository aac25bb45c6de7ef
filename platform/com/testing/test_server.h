// The interface of the COM stand-in's test server.
#pragma once

#include "platform/com/unknwn.h"

// {6D1C0F34-2A57-4C61-9E2B-0C3F5A7B8D91}
inline constexpr CLSID CLSID_TestCounter = {
    0x6D1C0F34, 0x2A57, 0x4C61, {0x9E, 0x2B, 0x0C, 0x3F, 0x5A, 0x7B, 0x8D, 0x91}};
// {0B7E6A12-93C4-4F0D-8A15-2E6C9D3B4F70}
inline constexpr IID IID_ITestCounter = {
    0x0B7E6A12, 0x93C4, 0x4F0D, {0x8A, 0x15, 0x2E, 0x6C, 0x9D, 0x3B, 0x4F, 0x70}};

struct ITestCounter : public IUnknown {
  virtual HRESULT Increment(LONG* value) = 0;

 protected:
  ~ITestCounter() = default;
};
