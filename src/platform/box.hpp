#pragma once
// `Box<T>`: the owner of one child of a tree (an expression's operand, a statement's nested
// record). It behaves like a value: copying a box copies the child, so two trees never share a
// node. A box is never empty once constructed, except after being moved from.

#include <memory>
#include <optional>
#include <utility>

namespace vorn::platform {

template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
    Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) p_ = std::make_unique<T>(*other.p_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T* get() { return p_.get(); }
    const T* get() const { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

}  // namespace vorn::platform

namespace vorn::platform {

// `MaybeBox<T>`: an optional child of a tree, owned and deep-copied like `Box<T>`. Used where a
// record must hold an optional child of a type that is still incomplete at that point.
template <class T>
class MaybeBox {
public:
    MaybeBox() = default;
    MaybeBox(std::nullopt_t) {}  // NOLINT: implicit by design
    MaybeBox(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
    MaybeBox(const MaybeBox& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    MaybeBox(MaybeBox&&) noexcept = default;
    MaybeBox& operator=(const MaybeBox& other) {
        if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
        return *this;
    }
    MaybeBox& operator=(MaybeBox&&) noexcept = default;
    ~MaybeBox() = default;

    bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return p_ != nullptr; }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    // The child, or nullptr when absent.
    const T* get() const { return p_.get(); }
    T* get() { return p_.get(); }
    void reset() { p_.reset(); }

    friend bool operator==(const MaybeBox& a, const MaybeBox& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return *a.p_ == *b.p_;
    }

private:
    std::unique_ptr<T> p_;
};

}  // namespace vorn::platform
