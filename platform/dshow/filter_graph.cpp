// The small filter graph: filters by name, direct connections with media-type
// negotiation (done by the pins), reconnection, state changes from the
// downstream end up, events, and the search for an interface upstream. No
// clock, no seeking, no intelligent connect.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/dshow/filter_graph.h"
#include "platform/dshow/mtype.h"
#include "platform/win32/host.h"

namespace {

// Copies up to the terminator, and null becomes an empty string. AddFilter turns an empty name
// into "Filter", so FindFilterByName(nullptr) matches no entry.
std::u16string Wide(LPCWSTR s) {
  std::u16string out;
  if (s != nullptr)
    while (*s) out.push_back(*s++);
  return out;
}

IBaseFilter* FilterOf(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
  // The caller must Release the filter. When QueryPinInfo fails, null is answered.
  return info.pFilter;  // with a reference
}

PIN_DIRECTION DirectionOf(IPin* pin) {
  PIN_DIRECTION dir = PINDIR_INPUT;
  // A pin whose QueryDirection fails is taken as an input pin.
  pin->QueryDirection(&dir);
  return dir;
}

std::vector<IPin*> PinsOf(IBaseFilter* filter) {
  std::vector<IPin*> pins;
  IEnumPins* e = nullptr;
  if (FAILED(filter->EnumPins(&e))) return pins;
  IPin* pin = nullptr;
  while (e->Next(1, &pin, nullptr) == S_OK) pins.push_back(pin);
  e->Release();
  return pins;
}

void ReleaseAll(std::vector<IPin*>& pins) {
  for (IPin* p : pins) p->Release();
  pins.clear();
}

class CEnumFilters final : public IEnumFilters {
 public:
  // The enumerator takes a snapshot with its own reference on each filter, so later additions to
  // or removals from the graph do not change what it returns.
  explicit CEnumFilters(std::vector<IBaseFilter*> filters, size_t position = 0)
      : filters_(std::move(filters)), position_(position) {
    for (IBaseFilter* f : filters_) f->AddRef();
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumFilters) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) override {
    // fetched may be null only when a single filter is asked for.
    if (filters == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && position_ < filters_.size(); ++n) {
      filters[n] = filters_[position_++];
      filters[n]->AddRef();
    }
    if (fetched != nullptr) *fetched = n;
    // Fewer than asked answers S_FALSE. For example, with 3 filters, position 2 and count 2, one
    // filter is returned, fetched is 1 and S_FALSE is answered.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // The position is clamped to the end. For example, 3 filters, position 1 and a skip of 5 leave
    // the position at 3 and answer S_FALSE.
    position_ = std::min(filters_.size(), position_ + count);
    return position_ < filters_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumFilters** copy) override {
    if (copy == nullptr) return E_POINTER;
    *copy = new (std::nothrow) CEnumFilters(filters_, position_);
    return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~CEnumFilters() {
    for (IBaseFilter* f : filters_) f->Release();
  }
  std::vector<IBaseFilter*> filters_;
  size_t position_;
  volatile LONG refs_ = 1;
};

class CFilterGraph final : public IFilterGraph2,
                           public IMediaControl,
                           public IMediaEvent,
                           public IMediaEventSink,
                           public IAMGraphStreams {
 public:
  CFilterGraph() = default;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // IFilterGraph, IGraphBuilder and IFilterGraph2 are all answered with the same IFilterGraph2
    // pointer.
    if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder ||
        riid == IID_IFilterGraph2) {
      *object = static_cast<IFilterGraph2*>(this);
    } else if (riid == IID_IMediaControl) {
      *object = static_cast<IMediaControl*>(this);
    } else if (riid == IID_IMediaEvent) {
      *object = static_cast<IMediaEvent*>(this);
    } else if (riid == IID_IMediaEventSink) {
      *object = static_cast<IMediaEventSink*>(this);
    } else if (riid == IID_IAMGraphStreams) {
      *object = static_cast<IAMGraphStreams*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) {
      // The count is set back to 1 during teardown. Any AddRef and Release made on the graph while
      // Shutdown stops and removes filters then cannot bring it to zero and delete it again. The
      // value answered is still 0.
      refs_ = 1;
      Shutdown();
      delete this;
    }
    return static_cast<ULONG>(left);
  }

  // IFilterGraph
  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
    if (filter == nullptr) return E_POINTER;
    std::u16string wanted = Wide(name);
    HRESULT result = S_OK;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      for (auto& e : filters_)
        if (e.filter == filter) return VFW_E_DUPLICATE_NAME();
      if (wanted.empty()) wanted = u"Filter";
      std::u16string unique = wanted;
      // Each suffix is put on the base name, not on the last try. If "Filter" and "Filter 0001"
      // are taken, the next try is "Filter 0002". Any renaming makes the result
      // VFW_S_DUPLICATE_NAME.
      for (int n = 1; NameTaken(unique); ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof(suffix), " %04d", n);
        unique = wanted + Win32Widen(suffix);
        result = VFW_S_DUPLICATE_NAME;
      }
      // The new entry goes at the front, keeping the list newest first.
      filters_.insert(filters_.begin(), Entry{filter, unique});
      // The graph holds one reference per entry, which RemoveEntry drops.
      filter->AddRef();
      wanted = unique;
    }
    // The filter joins outside lock_ and under the final unique name. If joining fails, its entry
    // and reference are undone and the failure is answered.
    const HRESULT joined = filter->JoinFilterGraph(static_cast<IFilterGraph2*>(this), wanted.c_str());
    if (FAILED(joined)) {
      RemoveEntry(filter);
      return joined;
    }
    return result;
  }

  HRESULT RemoveFilter(IBaseFilter* filter) override {
    if (filter == nullptr) return E_POINTER;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      // Only the lookup is under lock_. The pins are disconnected outside it.
      if (std::none_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.filter == filter; }))
        return VFW_E_NOT_FOUND;
    }
    auto pins = PinsOf(filter);
    for (IPin* pin : pins) {
      IPin* peer = nullptr;
      if (SUCCEEDED(pin->ConnectedTo(&peer))) {
        // Both ends of each connection are disconnected, the peer first, so neither pin keeps a
        // half connection.
        peer->Disconnect();
        pin->Disconnect();
        peer->Release();
      }
    }
    ReleaseAll(pins);
    // The filter is told it has left before RemoveEntry drops the graph's reference.
    filter->JoinFilterGraph(nullptr, nullptr);
    RemoveEntry(filter);
    return S_OK;
  }

  HRESULT EnumFilters(IEnumFilters** filters) override {
    if (filters == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<IBaseFilter*> list;
    for (auto& e : filters_) list.push_back(e.filter);
    *filters = new (std::nothrow) CEnumFilters(list);
    return *filters != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override {
    if (filter == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The match is exact and case-sensitive against the stored unique names.
    const std::u16string wanted = Wide(name);
    for (auto& e : filters_) {
      if (e.name == wanted) {
        *filter = e.filter;
        e.filter->AddRef();
        return S_OK;
      }
    }
    *filter = nullptr;
    return VFW_E_NOT_FOUND;
  }

  HRESULT ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* mt) override {
    if (output == nullptr || input == nullptr) return E_POINTER;
    // Connections are made only while the graph is stopped.
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    // Both pins' filters must be entries of this graph.
    if (!InGraph(output) || !InGraph(input)) return VFW_E_NOT_IN_GRAPH;
    if (DirectionOf(output) != PINDIR_OUTPUT || DirectionOf(input) != PINDIR_INPUT)
      return VFW_E_INVALID_DIRECTION;
    // The output pin drives the negotiation. A null mt leaves the choice of type to the pins.
    return output->Connect(input, mt);
  }

  HRESULT Reconnect(IPin* pin) override { return ReconnectEx(pin, nullptr); }

  HRESULT Disconnect(IPin* pin) override {
    if (pin == nullptr) return E_POINTER;
    // Only the given pin is disconnected, and the peer keeps its side.
    return pin->Disconnect();
  }

  // There is no clock, so there is no source to set.
  HRESULT SetDefaultSyncSource() override { return S_OK; }

  // IGraphBuilder: a direct connection only (no filters are brought in).
  HRESULT Connect(IPin* output, IPin* input) override { return ConnectDirect(output, input, nullptr); }
  HRESULT Render(IPin*) override { return E_NOTIMPL; }
  HRESULT RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  // These three answer success without doing anything.
  HRESULT SetLogFile(DWORD_PTR) override { return S_OK; }
  HRESULT Abort() override { return S_OK; }
  HRESULT ShouldOperationContinue() override { return S_OK; }

  // IFilterGraph2
  HRESULT AddSourceFilterForMoniker(IMoniker*, IBindCtx*, LPCWSTR, IBaseFilter**) override {
    return E_NOTIMPL;
  }
  // Disconnects both ends and connects them again (with mt, else by
  // negotiation); if that fails the old connection is restored when possible.
  HRESULT ReconnectEx(IPin* pin, const AM_MEDIA_TYPE* mt) override {
    if (pin == nullptr) return E_POINTER;
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!InGraph(pin)) return VFW_E_NOT_IN_GRAPH;
    IPin* peer = nullptr;
    // A pin that is not connected cannot be reconnected.
    if (FAILED(pin->ConnectedTo(&peer))) return VFW_E_NOT_CONNECTED;
    // Either end may be passed. Output and input are chosen by the given pin's direction.
    IPin* output = DirectionOf(pin) == PINDIR_OUTPUT ? pin : peer;
    IPin* input = output == pin ? peer : pin;
    CMediaType old;
    // The current type is copied before disconnecting, so that the old connection can be tried
    // again.
    output->ConnectionMediaType(&old);
    output->Disconnect();
    input->Disconnect();
    HRESULT hr = output->Connect(input, mt);
    // The outcome of the restore is not checked. The caller gets the failure of the new
    // connection.
    if (FAILED(hr)) output->Connect(input, &old);
    peer->Release();
    return hr;
  }
  HRESULT RenderEx(IPin*, DWORD, DWORD*) override { return E_NOTIMPL; }

  // IDispatch (of IMediaControl and IMediaEvent)
  HRESULT GetTypeInfoCount(UINT* count) override {
    // There is no type information. The other IDispatch methods answer E_NOTIMPL.
    if (count != nullptr) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // IMediaControl
  HRESULT Run() override {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Running again is a no-op.
    if (state_ == State_Running) return S_OK;
    // From Stopped the graph is paused first, which also resets the completion state. If the pause
    // fails, the graph is left stopped.
    if (state_ == State_Stopped) {
      const HRESULT hr = Pause();
      if (FAILED(hr)) return hr;
    }
    // Sinks are counted at each run, so EC_COMPLETE counting follows the connections as they are
    // now.
    CountSinks();
    HRESULT result = S_OK;
    for (IBaseFilter* f : DownstreamFirst()) {
      const HRESULT hr = f->Run(0);
      // Every filter is run even after a failure, and the state becomes Running. Only the first
      // failure is answered.
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
      f->Release();
    }
    state_ = State_Running;
    return result;
  }
  HRESULT Pause() override {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The completion state is reset only when starting from Stopped. Pausing a running graph keeps
    // any EC_COMPLETE already counted.
    if (state_ == State_Stopped) ResetEvents();
    HRESULT result = S_OK;
    for (IBaseFilter* f : DownstreamFirst()) {
      // After the first failure the remaining filters are not paused, but each is still released.
      const HRESULT hr = SUCCEEDED(result) ? f->Pause() : S_OK;
      if (FAILED(hr)) result = hr;
      f->Release();
    }
    if (FAILED(result)) {
      // After a failed pause, every filter is stopped, including those already paused, and the
      // state becomes Stopped.
      Stop();
      return result;
    }
    state_ = State_Paused;
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    HRESULT result = S_OK;
    for (IBaseFilter* f : DownstreamFirst()) {
      // Every filter is stopped whatever the others answer, and the state becomes Stopped.
      const HRESULT hr = f->Stop();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
      f->Release();
    }
    state_ = State_Stopped;
    return result;
  }
  HRESULT GetState(LONG, OAFilterState* state) override {
    if (state == nullptr) return E_POINTER;
    *state = state_.load();
    return S_OK;
  }
  HRESULT RenderFile(BSTR) override { return E_NOTIMPL; }
  HRESULT AddSourceFilter(BSTR, IDispatch**) override { return E_NOTIMPL; }
  HRESULT get_FilterCollection(IDispatch**) override { return E_NOTIMPL; }
  HRESULT get_RegFilterCollection(IDispatch**) override { return E_NOTIMPL; }
  // Stops at once, without waiting for anything.
  HRESULT StopWhenReady() override { return Stop(); }

  // IMediaEvent
  HRESULT GetEventHandle(OAEVENT* event) override {
    if (event == nullptr) return E_POINTER;
    *event = 0;
    // No event handle is given, so callers poll with GetEvent or wait in WaitForCompletion.
    return E_NOTIMPL;
  }
  HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG milliseconds) override {
    if (code == nullptr || param1 == nullptr || param2 == nullptr) return E_POINTER;
    std::unique_lock<std::mutex> lock(eventLock_);
    // A negative timeout waits 0x7FFFFFFF ms, about 24.8 days, and zero only polls. E_ABORT means
    // no event came in time.
    if (!eventsCv_.wait_for(lock, std::chrono::milliseconds(milliseconds < 0 ? 0x7FFFFFFF : milliseconds),
                            [&] { return !events_.empty(); }))
      return E_ABORT;
    *code = events_.front().code;
    *param1 = events_.front().param1;
    *param2 = events_.front().param2;
    // The parameters are copied out by value, so FreeEventParams has nothing to free.
    events_.pop_front();
    return S_OK;
  }
  HRESULT WaitForCompletion(LONG milliseconds, LONG* code) override {
    if (code == nullptr) return E_POINTER;
    std::unique_lock<std::mutex> lock(eventLock_);
    *code = 0;
    // It waits for a reported completion or a recorded abort. It does not take events from the
    // queue, so GetEvent still sees them.
    const auto done = [&] { return completed_ || aborted_ != 0; };
    if (!eventsCv_.wait_for(lock, std::chrono::milliseconds(milliseconds < 0 ? 0x7FFFFFFF : milliseconds),
                            done))
      return E_ABORT;
    *code = completed_ ? EC_COMPLETE : aborted_;
    return S_OK;
  }
  HRESULT CancelDefaultHandling(LONG) override { return S_OK; }
  HRESULT RestoreDefaultHandling(LONG) override { return S_OK; }
  HRESULT FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }

  // IMediaEventSink: EC_COMPLETE of each sink filter is counted; the graph
  // reports one EC_COMPLETE when every sink has.
  HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override {
    std::lock_guard<std::mutex> lock(eventLock_);
    if (code == EC_COMPLETE) {
      // For example, with two sinks the first EC_COMPLETE only counts, and the second posts the
      // single graph EC_COMPLETE. With no sinks counted, the first one posts.
      if (++completes_ < sinks_) return S_OK;
      // Further EC_COMPLETEs after the graph's one are dropped.
      if (completed_) return S_OK;
      completed_ = true;
      events_.push_back({EC_COMPLETE, S_OK, 0});
    } else {
      // These codes are recorded for WaitForCompletion, with the last one winning, and are also
      // queued.
      if (code == EC_ERRORABORT || code == EC_USERABORT || code == EC_STREAM_ERROR_STOPPED) aborted_ = code;
      events_.push_back({code, param1, param2});
    }
    // Wakes every waiter in both GetEvent and WaitForCompletion, since they share this condition
    // variable.
    eventsCv_.notify_all();
    return S_OK;
  }

  // IAMGraphStreams
  HRESULT FindUpstreamInterface(IPin* pin, REFIID riid, void** object, DWORD flags) override {
    if (pin == nullptr || object == nullptr) return E_POINTER;
    *object = nullptr;
    // Zero flags mean searching pins of both directions and filters.
    if (flags == 0) flags = AM_INTF_SEARCH_INPUT_PIN | AM_INTF_SEARCH_OUTPUT_PIN | AM_INTF_SEARCH_FILTER;
    std::set<IBaseFilter*> visited;
    // visited keeps each filter to one look, so the search ends even when connections form a loop.
    return Search(pin, riid, object, flags, &visited) ? S_OK : E_NOINTERFACE;
  }
  HRESULT SyncUsingStreamOffset(BOOL) override { return S_OK; }
  HRESULT SetMaxGraphLatency(REFERENCE_TIME) override { return S_OK; }

 private:
  struct Entry {
    IBaseFilter* filter;
    std::u16string name;
  };
  struct Event {
    LONG code;
    LONG_PTR param1, param2;
  };

  static HRESULT VFW_E_DUPLICATE_NAME() { return MakeHresult(0x8004022D); }

  // The caller holds lock_.
  bool NameTaken(const std::u16string& name) const {
    return std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.name == name; });
  }

  // The reference is dropped after lock_ is released. If it was the last one, the filter's
  // destructor does not run under the lock.
  void RemoveEntry(IBaseFilter* filter) {
    IBaseFilter* released = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      for (auto it = filters_.begin(); it != filters_.end(); ++it) {
        if (it->filter == filter) {
          released = it->filter;
          filters_.erase(it);
          break;
        }
      }
    }
    if (released != nullptr) released->Release();
  }

  // The filter reference from FilterOf is held only for the check.
  bool InGraph(IPin* pin) {
    IBaseFilter* f = FilterOf(pin);
    if (f == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const bool in =
        std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.filter == f; });
    f->Release();
    return in;
  }

  // The filters, each with a reference, downstream ones before those feeding
  // them (renderers first).
  std::vector<IBaseFilter*> DownstreamFirst() {
    // Run, Pause and Stop call this with lock_ held, so filters_ does not change during the sort.
    std::vector<IBaseFilter*> all;
    for (auto& e : filters_) all.push_back(e.filter);
    std::vector<IBaseFilter*> order;
    std::set<IBaseFilter*> placed;
    // Each pass places every filter whose connected downstream filters in the graph are all
    // placed. For example, if source, transform and renderer were added in that order, the list is
    // renderer, transform, source, and one pass orders them the same way.
    while (order.size() < all.size()) {
      bool progress = false;
      for (IBaseFilter* f : all) {
        if (placed.count(f)) continue;
        bool ready = true;
        auto pins = PinsOf(f);
        for (IPin* p : pins) {
          if (DirectionOf(p) != PINDIR_OUTPUT) continue;
          IPin* peer = nullptr;
          if (SUCCEEDED(p->ConnectedTo(&peer))) {
            IBaseFilter* down = FilterOf(peer);
            // A connection to the filter itself, or to a filter not in the graph, does not hold a
            // filter back.
            if (down != nullptr && down != f && !placed.count(down) &&
                std::find(all.begin(), all.end(), down) != all.end())
              ready = false;
            if (down != nullptr) down->Release();
            peer->Release();
          }
        }
        ReleaseAll(pins);
        if (ready) {
          order.push_back(f);
          placed.insert(f);
          progress = true;
        }
      }
      // When a pass places nothing, the remaining filters are added in list order, which ends the
      // outer loop.
      if (!progress) {  // a loop: the rest in list order
        for (IBaseFilter* f : all)
          if (!placed.count(f)) order.push_back(f), placed.insert(f);
      }
    }
    // Each filter returned carries a reference that the caller must Release.
    for (IBaseFilter* f : order) f->AddRef();
    return order;
  }

  // Sink filters: a connected input and no connected output.
  void CountSinks() {
    // For example, a source with only a connected output is not counted, a transform with both is
    // not counted, and a renderer with only a connected input is.
    int sinks = 0;
    for (auto& e : filters_) {
      bool in = false, out = false;
      auto pins = PinsOf(e.filter);
      for (IPin* p : pins) {
        IPin* peer = nullptr;
        if (SUCCEEDED(p->ConnectedTo(&peer))) {
          (DirectionOf(p) == PINDIR_INPUT ? in : out) = true;
          peer->Release();
        }
      }
      ReleaseAll(pins);
      if (in && !out) ++sinks;
    }
    // sinks_ is written under eventLock_ because Notify reads it under that mutex.
    std::lock_guard<std::mutex> lock(eventLock_);
    sinks_ = sinks;
  }

  void ResetEvents() {
    std::lock_guard<std::mutex> lock(eventLock_);
    completes_ = 0;
    completed_ = false;
    aborted_ = 0;
  }

  // Looks at the pin, its peer, the peer's filter and the filter's input
  // pins, going upstream.
  bool Search(IPin* pin, REFIID riid, void** object, DWORD flags, std::set<IBaseFilter*>* visited) {
    const PIN_DIRECTION dir = DirectionOf(pin);
    const DWORD pinFlag = dir == PINDIR_INPUT ? AM_INTF_SEARCH_INPUT_PIN : AM_INTF_SEARCH_OUTPUT_PIN;
    // The pin itself is asked first, if the flags include its direction.
    if ((flags & pinFlag) && SUCCEEDED(pin->QueryInterface(riid, object))) return true;
    // From an input pin the search goes on to its upstream peer, an output pin. An unconnected
    // input pin ends that branch.
    if (dir == PINDIR_INPUT) {
      IPin* peer = nullptr;
      if (FAILED(pin->ConnectedTo(&peer))) return false;
      const bool found = Search(peer, riid, object, flags, visited);
      peer->Release();
      return found;
    }
    IBaseFilter* filter = FilterOf(pin);
    // A filter already visited ends the branch, and its new reference is dropped.
    if (filter == nullptr || visited->count(filter)) {
      if (filter != nullptr) filter->Release();
      return false;
    }
    visited->insert(filter);
    // The filter is asked next, then its input pins depth-first. The first hit wins and stops the
    // loop.
    bool found = (flags & AM_INTF_SEARCH_FILTER) && SUCCEEDED(filter->QueryInterface(riid, object));
    if (!found) {
      auto pins = PinsOf(filter);
      for (IPin* p : pins)
        if (!found && DirectionOf(p) == PINDIR_INPUT) found = Search(p, riid, object, flags, visited);
      ReleaseAll(pins);
    }
    filter->Release();
    return found;
  }

  void Shutdown() {
    // The graph is stopped before any filter is removed.
    Stop();
    for (;;) {
      IBaseFilter* f = nullptr;
      {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // The front entry is read under lock_. RemoveFilter is then called without it, and each
        // call shrinks the list until it is empty.
        if (filters_.empty()) break;
        f = filters_.front().filter;
      }
      RemoveFilter(f);
    }
  }

  volatile LONG refs_ = 1;
  std::recursive_mutex lock_;
  std::vector<Entry> filters_;  // newest first, as the platform enumerates them
  // Atomic, so GetState and the stopped checks in ConnectDirect and ReconnectEx read it without
  // lock_.
  std::atomic<OAFilterState> state_{State_Stopped};
  // A separate mutex, guarding the event queue and sinks_, completes_, completed_ and aborted_,
  // which Notify and the waits share.
  std::mutex eventLock_;
  std::condition_variable eventsCv_;
  std::deque<Event> events_;
  int sinks_ = 0;
  int completes_ = 0;
  bool completed_ = false;
  LONG aborted_ = 0;
};

}  // namespace

HRESULT DShowCreateFilterGraph(REFIID riid, void** object) {
  // The graph starts with one reference. QueryInterface adds the caller's, and Release drops the
  // creation one. If the query fails, the count reaches zero and the graph shuts down and is
  // deleted.
  auto* graph = new (std::nothrow) CFilterGraph;
  if (graph == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = graph->QueryInterface(riid, object);
  graph->Release();
  return hr;
}
