// The little COM the shell needs without Microsoft's template library: an owning pointer and
// a callback object that forwards the one Invoke of a WebView2 handler interface to a
// function.
#pragma once

#include <windows.h>
// After windows.h.
#include <objbase.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

namespace tessary::ui::win {

template <typename T>
class Com {
 public:
  Com() = default;
  // Takes over a reference the caller owns.
  static Com adopt(T* raw) {
    Com c;
    c.p_ = raw;
    return c;
  }
  Com(const Com& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** put() {
    *this = Com();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

template <typename Interface, typename... Args>
class Callback final : public Interface {
 public:
  Callback(const IID& iid, std::function<HRESULT(Args...)> run) : iid_(iid), run_(std::move(run)) {}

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
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return run_(args...); }

 private:
  ~Callback() = default;
  const IID& iid_;
  std::function<HRESULT(Args...)> run_;
  std::atomic<ULONG> refs_{1};
};

// A handler object holding `run`; the caller's reference is the returned pointer's.
template <typename Interface, typename... Args>
Com<Interface> callback(const IID& iid, std::type_identity_t<std::function<HRESULT(Args...)>> run) {
  return Com<Interface>::adopt(new Callback<Interface, Args...>(iid, std::move(run)));
}

}  // namespace tessary::ui::win
