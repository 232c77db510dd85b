// The web view's older owning handles and untyped signal cast, kept only
// while webview.cpp still uses them; everything else uses
// platform/glib/owned.hpp (glib::Ref, glib::Ptr, glib::connect), which
// replaces this header once webview.cpp has moved over.
#pragma once

#include <glib-object.h>

#include <utility>

namespace zelk::fw::gtk {

template <class T>
class GRef {
public:
    GRef() = default;
    explicit GRef(T* owned) : ptr_(owned) {}
    static GRef borrow(T* ptr) {
        if (ptr) g_object_ref(ptr);
        return GRef(ptr);
    }
    GRef(const GRef& other) : ptr_(other.ptr_) {
        if (ptr_) g_object_ref(ptr_);
    }
    GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GRef& operator=(GRef other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~GRef() {
        if (ptr_) g_object_unref(ptr_);
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

// A GBytes reference.
class GBytesRef {
public:
    explicit GBytesRef(GBytes* owned) : ptr_(owned) {}
    GBytesRef(const GBytesRef&) = delete;
    GBytesRef& operator=(const GBytesRef&) = delete;
    ~GBytesRef() {
        if (ptr_) g_bytes_unref(ptr_);
    }
    GBytes* get() const { return ptr_; }

private:
    GBytes* ptr_;
};

// Memory from g_malloc (strings the toolkit hands over).
class GOwnedText {
public:
    explicit GOwnedText(char* owned) : ptr_(owned) {}
    GOwnedText(const GOwnedText&) = delete;
    GOwnedText& operator=(const GOwnedText&) = delete;
    ~GOwnedText() { g_free(ptr_); }
    const char* get() const { return ptr_; }

private:
    char* ptr_;
};

// A GError out-parameter that is freed when it goes.
class GErrorSlot {
public:
    GErrorSlot() = default;
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;
    ~GErrorSlot() {
        if (error_) g_error_free(error_);
    }
    GError** out() { return &error_; }
    const char* message(const char* fallback) const { return error_ ? error_->message : fallback; }

private:
    GError* error_ = nullptr;
};

template <class F>
GCallback to_callback(F* fn) {
    return reinterpret_cast<GCallback>(fn);
}

}  // namespace zelk::fw::gtk
