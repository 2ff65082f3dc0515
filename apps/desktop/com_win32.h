// The two pieces of COM plumbing the Windows shell needs around the WebView2
// control: an owning pointer to a COM object (Com<T>), and a callback object
// that implements one of the runtime's handler interfaces by forwarding its
// Invoke to a C++ function (make_handler). The runtime takes its own
// reference to every handler it is given, so a handler lives exactly as long
// as the runtime keeps it registered.
//
// Contract: Com<T> releases its object once, when it is reset or destroyed;
// it is movable, not copyable. A handler answers QueryInterface for IUnknown
// and its own interface only, and keeps itself alive while its function
// runs, so the function may unregister the handler it runs in; no
// exception leaves its Invoke.
#ifndef NORVANE_APPS_DESKTOP_COM_WIN32_H_
#define NORVANE_APPS_DESKTOP_COM_WIN32_H_

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace norvane::desktop {

template <typename T>
class Com {
 public:
  Com() = default;
  // Takes over a reference the caller already holds.
  explicit Com(T* owned) : object_(owned) {}
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void reset() {
    if (object_) std::exchange(object_, nullptr)->Release();
  }
  // Holds a further reference to an object someone else owns.
  void assign(T* borrowed) {
    if (borrowed) borrowed->AddRef();
    reset();
    object_ = borrowed;
  }
  // The slot an out-parameter fills; what was held before is released.
  T** put() {
    reset();
    return &object_;
  }

  // The same object as another interface; empty when it offers none.
  template <typename U>
  Com<U> query(const IID& iid) const {
    Com<U> out;
    if (object_) object_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* object_ = nullptr;
};

template <typename Interface, typename Method>
class Handler;

// A handler interface's Invoke(Args...) forwarded to a std::function.
template <typename Interface, typename Owner, typename... Args>
class Handler<Interface, HRESULT (Owner::*)(Args...)> final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;
  Handler(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // No exception crosses into the runtime that called: one that the
  // function lets out ends the call with E_UNEXPECTED.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    AddRef();
    HRESULT result = E_UNEXPECTED;
    try {
      result = function_(args...);
    } catch (...) {
      result = E_UNEXPECTED;
    }
    Release();
    return result;
  }

 private:
  ~Handler() = default;

  const IID& iid_;
  Function function_;
  std::atomic<ULONG> references_{1};
};

// A new handler of `Interface` (whose identifier is `iid`) that runs
// `function`; the caller owns the one reference it starts with.
template <typename Interface, typename Function>
Com<Interface> make_handler(const IID& iid, Function function) {
  using Method = decltype(&Interface::Invoke);
  return Com<Interface>(new Handler<Interface, Method>(iid, std::move(function)));
}

}  // namespace norvane::desktop

#endif  // NORVANE_APPS_DESKTOP_COM_WIN32_H_
