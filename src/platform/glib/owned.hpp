// Owning handles for GLib memory and objects, shared by the GTK framework
// and the Linux OS layer. Each releases what it holds when it goes out of
// scope, so no return path releases anything by hand.
//
//   glib::Ref<T>        a GObject (or subclass) reference; copying takes a
//                       new reference. `adopt` takes over a reference the
//                       caller owns, `borrow` takes a new one.
//   glib::Ptr<T, Free>  memory or a boxed value with its free function:
//                       glib::Text (g_free), glib::Error (g_error_free),
//                       glib::Bytes, glib::Variant, glib::HashTable, ...
//                       Move-only; `out()` serves as an out-parameter.
#pragma once

#include <glib-object.h>

#include <tuple>
#include <type_traits>
#include <utility>

namespace zelk::glib {

template <class T>
class Ref {
public:
    Ref() = default;
    static Ref adopt(T* owned) { return Ref(owned); }
    static Ref borrow(T* ptr) {
        if (ptr) g_object_ref(ptr);
        return Ref(ptr);
    }
    Ref(const Ref& other) : ptr_(other.ptr_) {
        if (ptr_) g_object_ref(ptr_);
    }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() { reset(); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void reset() {
        if (ptr_) g_object_unref(std::exchange(ptr_, nullptr));
    }
    // Gives the reference up without releasing it.
    [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }

private:
    explicit Ref(T* owned) : ptr_(owned) {}
    T* ptr_ = nullptr;
};

template <class T, auto Free>
class Ptr {
public:
    Ptr() = default;
    explicit Ptr(T* owned) : ptr_(owned) {}
    Ptr(Ptr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ptr& operator=(Ptr&& other) noexcept {
        if (this != &other) {
            reset();
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    ~Ptr() { reset(); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void reset(T* owned = nullptr) {
        if (ptr_) Free(ptr_);
        ptr_ = owned;
    }
    [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }
    // For a C call that hands over a new value through a T** argument;
    // whatever was held is released first.
    T** out() {
        reset();
        return &ptr_;
    }

private:
    T* ptr_ = nullptr;
};

namespace detail {
inline void free_text(char* p) { g_free(p); }
inline void free_strv(char** p) { g_strfreev(p); }
}  // namespace detail

using Text = Ptr<char, detail::free_text>;
using StrV = Ptr<char*, detail::free_strv>;
using Error = Ptr<GError, g_error_free>;
using Bytes = Ptr<GBytes, g_bytes_unref>;
using Variant = Ptr<GVariant, g_variant_unref>;
using VariantIter = Ptr<GVariantIter, g_variant_iter_free>;
using HashTable = Ptr<GHashTable, g_hash_table_unref>;

// The message of a GError, or `fallback` when there is none.
inline const char* message(const Error& error, const char* fallback) {
    return error && error->message ? error->message : fallback;
}

// A GVariant taken from a call that may return a floating reference (the
// g_variant_new_* family): the reference is sunk so the handle owns it.
inline Variant sink(GVariant* value) { return Variant(value ? g_variant_ref_sink(value) : nullptr); }

// Connects `handler` to `signal` of `instance` with `data` as its last
// argument. The handler's type is checked against the data's: its last
// parameter must be `D*`, so a callback can never be handed the wrong record.
template <class R, class... A, class D>
gulong connect(gpointer instance, const char* signal, R (*handler)(A...), D* data,
               GConnectFlags flags = GConnectFlags(0)) {
    static_assert(sizeof...(A) >= 1, "a signal handler takes at least its data");
    using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
    static_assert(std::is_same_v<Last, D*> || std::is_same_v<Last, gpointer>,
                  "the handler's last parameter must be the data's type");
    return g_signal_connect_data(instance, signal, G_CALLBACK(handler), data, nullptr, flags);
}

// Connects a handler that needs no data; its last parameter (the data) is a
// gpointer it leaves alone.
template <class R, class... A>
gulong connect(gpointer instance, const char* signal, R (*handler)(A...), GConnectFlags flags = GConnectFlags(0)) {
    static_assert(sizeof...(A) >= 1, "a signal handler takes at least its data");
    using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
    static_assert(std::is_same_v<Last, gpointer>, "a handler without data takes a gpointer last");
    return g_signal_connect_data(instance, signal, G_CALLBACK(handler), nullptr, nullptr, flags);
}

}  // namespace zelk::glib
